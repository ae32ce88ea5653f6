// The memory a read of the automation store takes when the home's user
// planted crafted files in it: every allocation of this test program is
// counted, and the peak must stay a small part of what a tree of the files
// would take (a 4 MiB definition of empty objects built about 100 MB).

#include <string>

#include <gtest/gtest.h>

#include "automation/model/store.h"
#include "base/json.h"
#include "fakes/counted_allocations.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::counted::PeakRise;

// A definition of just under 4 MiB whose "pad" is `item` over and over.
std::string crafted_definition(const std::string& id, const std::string& name, const std::string& item) {
    std::string text = R"({"id":")" + id + R"(","name":")" + name + R"(","enabled":false,"pad":[)";
    const std::size_t size = kMaxAutomationFileBytes - 64;
    text.reserve(size + 4);
    while (text.size() + item.size() + 3 < size) text += item + ",";
    text += item + "]}";
    return text;
}

void plant(const fs::path& automations, const std::string& id, const std::string& text) {
    fs::create_directories(automations / id);
    testing::put(automations / id / "automation.json", text);
}

TEST(StoreMemory, ACraftedDefinitionIsRefusedBeforeItsTreeIsBuilt) {
    const testing::TempDir dir("store-memory");
    for (const std::string item : {"{}", "[]", "0", R"("")"}) {
        plant(dir.path(), "a-1", crafted_definition("a-1", "n", item));
        const PeakRise rise;
        EXPECT_FALSE(load_automation(dir.path(), "a-1").has_value()) << item;
        // The file's text and the reader's own buffers, no tree.
        EXPECT_LT(rise.bytes(), 12u << 20) << item;
    }
}

TEST(StoreMemory, ALargeDefinitionOfFewValuesIsStillRead) {
    const testing::TempDir dir("store-memory");
    // A 4 MiB prompt, and 100 000 small values: what a real definition holds, and more.
    plant(dir.path(), "a-1",
          R"({"id":"a-1","name":"n","prompt":")" + std::string(kMaxAutomationFileBytes - 100, 'p') + R"("})");
    std::string many = R"({"id":"a-2","name":"n","pad":[0)";
    for (int n = 1; n < 100000; ++n) many += ",0";
    plant(dir.path(), "a-2", many + "]}");
    const auto prompt = load_automation(dir.path(), "a-1");
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ((*prompt)["prompt"].get<std::string>().size(), kMaxAutomationFileBytes - 100);
    const auto numbers = load_automation(dir.path(), "a-2");
    ASSERT_TRUE(numbers.has_value());
    EXPECT_EQ((*numbers)["pad"].size(), 100000u);
}

}  // namespace
}  // namespace telvoro
