#include "base/terminal_text.h"

#include <string>

#include <gtest/gtest.h>

namespace telvoro {
namespace {

TEST(TerminalText, StripsEscapesAndMasksSecrets) {
    EXPECT_EQ(strip_terminal_escapes("a\r\n\x1b[31mred\x1b[0m\x1b]0;title\x07" "b"), "a\nredb");
    EXPECT_EQ(strip_terminal_escapes("x\x1b]8;;\x1b\\y\x1b"), "xy");

    EXPECT_EQ(mask_secrets_in_text("\n  \x1b[1mError:\x1b[0m see /usr/local/lib/node_modules/pkg/dist/x.js now\nmore"),
              "Error: see /usr/local/lib/node_modules/pkg/dist/x.js now");
    EXPECT_EQ(mask_secrets_in_text("key abcdefghij0123456789abcdefghij0123456789 failed"), "key [hidden] failed");
    EXPECT_EQ(mask_secrets_in_text("got sk-ant-abc1 and sk-ant-ab (short)"), "got [hidden] and sk-ant-ab (short)");
    EXPECT_EQ(mask_secrets_in_text("token=eyJhbGciOiJIUzI1NiJ9.e30.x, ok"), "[hidden], ok");
    EXPECT_EQ(mask_secrets_in_text(" \n\t\n"), std::nullopt);
    EXPECT_EQ(mask_secrets_in_text(std::string(400, 'a') + " x")->size(), 300U);
}

}  // namespace
}  // namespace telvoro
