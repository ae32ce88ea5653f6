// The built program carries the hardening a network-facing daemon is built
// with. Its ELF headers, dynamic section and notes are read here directly, so
// the check needs no binutils on the machine.

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Takes the whole file into memory, or gives none when it cannot be opened. The move lets str()
// hand over the stream's buffer instead of copying it, which matters for a large program.
std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// A 64-bit little-endian ELF file, every table bounds-checked against the
// file, so a damaged file fails the test instead of crashing it.
class ElfFile {
public:
    static std::optional<ElfFile> open(const fs::path& path) {
        auto bytes = read_whole(path);
        // The size has to be checked before header() is called, since that reads the start of the
        // bytes without a check of its own.
        if (!bytes || bytes->size() < sizeof(Elf64_Ehdr)) return std::nullopt;
        ElfFile file(std::move(*bytes));
        const Elf64_Ehdr& h = file.header();
        // The file type and the machine are not looked at, so an object file opens as well as a
        // program. Multi-byte fields are later used as they stand in the file, which is right on a
        // little-endian host.
        if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
            h.e_ident[EI_DATA] != ELFDATA2LSB) {
            return std::nullopt;
        }
        return file;
    }

    // The reference points into bytes_, so it must not outlive this object. open() has made sure
    // that a whole header is there.
    const Elf64_Ehdr& header() const { return at<Elf64_Ehdr>(0); }

    std::vector<Elf64_Phdr> segments() const {
        return table<Elf64_Phdr>(header().e_phoff, header().e_phnum, header().e_phentsize);
    }
    std::vector<Elf64_Shdr> sections() const {
        return table<Elf64_Shdr>(header().e_shoff, header().e_shnum, header().e_shentsize);
    }

    // A SHT_NOBITS section, such as .bss, has a size but no bytes in the file, so its offset must
    // not be followed. The range check also keeps substr from throwing on an offset past the end.
    // The view points into bytes_.
    std::string_view contents(const Elf64_Shdr& section) const {
        if (section.sh_type == SHT_NOBITS || !fits(section.sh_offset, section.sh_size)) return {};
        return std::string_view(bytes_).substr(section.sh_offset, section.sh_size);
    }

    // Section headers hold an offset into a string section, and the ELF header holds that
    // section's index. An index outside the table gives an empty name. The table is read afresh on
    // each call, which is slow but keeps no state.
    std::string_view section_name(const Elf64_Shdr& section) const {
        const auto all = sections();
        if (header().e_shstrndx >= all.size()) return {};
        return string_at(contents(all[header().e_shstrndx]), section.sh_name);
    }

    std::optional<Elf64_Shdr> section_named(std::string_view name) const {
        for (const auto& s : sections()) {
            if (section_name(s) == name) return s;
        }
        return std::nullopt;
    }

    // Uses the first dynamic section found. An entry takes 16 bytes, so a section of 496 bytes
    // gives 31 entries; the list is not cut at the DT_NULL terminator.
    std::vector<Elf64_Dyn> dynamic_entries() const {
        for (const auto& s : sections()) {
            if (s.sh_type == SHT_DYNAMIC) return table<Elf64_Dyn>(s.sh_offset, s.sh_size / sizeof(Elf64_Dyn), sizeof(Elf64_Dyn));
        }
        return {};
    }

    // Names of the functions and objects the program takes from shared libraries.
    std::vector<std::string> imported_symbols() const {
        std::vector<std::string> names;
        const auto all = sections();
        for (const auto& s : all) {
            // The sh_link field of a symbol table is the index of the section with its names, so
            // it is checked against the table before use.
            if (s.sh_type != SHT_DYNSYM || s.sh_link >= all.size()) continue;
            const std::string_view strings = contents(all[s.sh_link]);
            for (const auto& sym : table<Elf64_Sym>(s.sh_offset, s.sh_size / sizeof(Elf64_Sym), sizeof(Elf64_Sym))) {
                // An undefined section index marks a symbol that has to come from elsewhere. The
                // first entry of a symbol table is undefined too but has no name, so the name test
                // drops it.
                if (sym.st_shndx == SHN_UNDEF && sym.st_name != 0) names.emplace_back(string_at(strings, sym.st_name));
            }
        }
        return names;
    }

    // The x86 feature bits (IBT, SHSTK) of the GNU property note, 0 without one.
    std::uint32_t x86_features() const {
        const auto note = section_named(".note.gnu.property");
        if (!note) return 0;
        const std::string_view data = contents(*note);
        std::size_t pos = 0;
        while (pos + sizeof(Elf64_Nhdr) <= data.size()) {
            Elf64_Nhdr n;
            std::memcpy(&n, data.data() + pos, sizeof n);
            const std::size_t name_at = pos + sizeof n;
            const std::size_t desc_at = name_at + align8(n.n_namesz);
            if (desc_at + n.n_descsz > data.size()) return 0;
            if (n.n_type == NT_GNU_PROPERTY_TYPE_0 && data.substr(name_at, n.n_namesz) == std::string_view("GNU\0", 4)) {
                return x86_features_in(data.substr(desc_at, n.n_descsz));
            }
            pos = desc_at + align8(n.n_descsz);
        }
        return 0;
    }

private:
    explicit ElfFile(std::string bytes) : bytes_(std::move(bytes)) {}

    // Rounds up to a multiple of 8: 4 gives 8, 8 stays 8 and 9 gives 16.
    static std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

    // Walks the property records: a 4-byte type, a 4-byte size, then the data padded to 8 bytes. A
    // record with 4 bytes of data thus takes 8 + 8 = 16 bytes. Fields are copied out with memcpy
    // because the view may start at an unaligned address. A list without the wanted record gives
    // 0.
    static std::uint32_t x86_features_in(std::string_view desc) {
        std::size_t pos = 0;
        while (pos + 8 <= desc.size()) {
            std::uint32_t type = 0;
            std::uint32_t size = 0;
            std::memcpy(&type, desc.data() + pos, 4);
            std::memcpy(&size, desc.data() + pos + 4, 4);
            if (type == GNU_PROPERTY_X86_FEATURE_1_AND && size >= 4 && pos + 12 <= desc.size()) {
                std::uint32_t bits = 0;
                std::memcpy(&bits, desc.data() + pos + 8, 4);
                return bits;
            }
            pos += 8 + align8(size);
        }
        return 0;
    }

    // Subtracts instead of adding, so that a huge size from a damaged file cannot wrap round. In a
    // file of 100 bytes, offset 90 and size 20 fail because 20 is more than 10.
    bool fits(std::uint64_t offset, std::uint64_t size) const {
        return offset <= bytes_.size() && size <= bytes_.size() - offset;
    }

    // A string without a closing NUL runs to the end of the section: find gives npos, and substr
    // then takes the rest. An offset at or past the end gives an empty name.
    static std::string_view string_at(std::string_view strings, std::size_t offset) {
        if (offset >= strings.size()) return {};
        const std::string_view rest = strings.substr(offset);
        return rest.substr(0, rest.find('\0'));
    }

    // Checks neither range nor alignment, so a caller has to know that a whole T lies at the
    // offset. Tables of entries go through table() instead.
    template <class T>
    const T& at(std::size_t offset) const {
        return *reinterpret_cast<const T*>(bytes_.data() + offset);
    }

    // Copies out count entries that lie entry_size apart; the stride may be larger than T. An
    // empty result stands for a table that does not fit as well as for one without entries.
    template <class T>
    std::vector<T> table(std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size) const {
        std::vector<T> entries;
        // The order of the tests matters. Refusing a small entry_size first rules out a division
        // by zero, and bounding count keeps the product from overflowing. With 1000 bytes and
        // entries of 56, a count above 17 is refused.
        if (entry_size < sizeof(T) || count > bytes_.size() / entry_size || !fits(offset, count * entry_size)) {
            return entries;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            T entry;
            std::memcpy(&entry, bytes_.data() + offset + i * entry_size, sizeof entry);
            entries.push_back(entry);
        }
        return entries;
    }

    std::string bytes_;
};

constexpr std::uint32_t kIbtAndShstk = GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK;

// A fatal failure in SetUp keeps the test body from running, so the tests use program_ without
// checking it again.
class ProgramHardening : public testing::Test {
protected:
    void SetUp() override {
        program_ = ElfFile::open(TELVORO_TEST_AGENT_BINARY);
        ASSERT_TRUE(program_) << TELVORO_TEST_AGENT_BINARY << " is not a 64-bit ELF file";
    }

    // Gives the first entry with this tag. The callers turn a missing entry into 0, so absent
    // flags count as flags not set.
    std::optional<std::uint64_t> dynamic_value(std::int64_t tag) const {
        for (const auto& entry : program_->dynamic_entries()) {
            if (entry.d_tag == tag) return entry.d_un.d_val;
        }
        return std::nullopt;
    }

    std::optional<ElfFile> program_;
};

TEST_F(ProgramHardening, IsAPositionIndependentExecutable) {
    // Shared libraries have the type ET_DYN as well; the DF_1_PIE flag is what tells an executable
    // from them.
    EXPECT_EQ(program_->header().e_type, ET_DYN);
    EXPECT_NE(dynamic_value(DT_FLAGS_1).value_or(0) & DF_1_PIE, 0u) << "DF_1_PIE is not set";
}

TEST_F(ProgramHardening, HasFullRelroAndAnUnexecutableStack) {
    bool relro = false;
    std::optional<std::uint32_t> stack_flags;
    for (const auto& segment : program_->segments()) {
        if (segment.p_type == PT_GNU_RELRO) relro = true;
        if (segment.p_type == PT_GNU_STACK) stack_flags = segment.p_flags;
    }
    EXPECT_TRUE(relro) << "no PT_GNU_RELRO segment";
    // Immediate binding can be recorded in either of two flag words, and one of them is enough.
    // Without it the loader has to keep part of the offset table writable after start.
    const bool bind_now = (dynamic_value(DT_FLAGS).value_or(0) & DF_BIND_NOW) != 0 ||
                          (dynamic_value(DT_FLAGS_1).value_or(0) & DF_1_NOW) != 0;
    EXPECT_TRUE(bind_now) << "symbols are bound lazily: the RELRO is partial";
    ASSERT_TRUE(stack_flags) << "no PT_GNU_STACK segment: the loader gives such a program an executable stack";
    EXPECT_EQ(*stack_flags & PF_X, 0u);
}

TEST_F(ProgramHardening, ImportsTheStackGuardAndCheckedBufferFunctions) {
    const auto imported = program_->imported_symbols();
    const auto has = [&](auto&& pred) { return std::ranges::any_of(imported, pred); };
    EXPECT_TRUE(has([](std::string_view name) { return name == "__stack_chk_fail"; }));
    EXPECT_TRUE(has([](std::string_view name) {
        // A name such as __memcpy_chk matches. The stack guard's own functions are kept out, so
        // they cannot stand in for a checked buffer function.
        return name.starts_with("__") && name.ends_with("_chk") && !name.starts_with("__stack_chk");
    })) << "no checked (_FORTIFY_SOURCE) variant of a C library function is called";
}

// The note survives linking only when every object linked in carries it, the
// C library's start files among them: where those lack it (Debian 12's do),
// no program linked here can have it, and our own code's compile options say
// whether it would.
TEST_F(ProgramHardening, CarriesTheBranchProtectionNoteWhereTheSystemCan) {
#if defined(__x86_64__)
    const auto start_file = ElfFile::open(TELVORO_TEST_START_FILE);
    ASSERT_TRUE(start_file) << TELVORO_TEST_START_FILE;
    // Both bits have to be present: with one alone the masked value differs from the constant and
    // the test is skipped.
    if ((start_file->x86_features() & kIbtAndShstk) != kIbtAndShstk) {
        GTEST_SKIP() << TELVORO_TEST_START_FILE << " carries no IBT and SHSTK note";
    }
    EXPECT_EQ(program_->x86_features() & kIbtAndShstk, kIbtAndShstk);
#else
    GTEST_SKIP() << "IBT and SHSTK are x86-64 features";
#endif
}

// The imports above may all come from a static library built hardened by the
// distribution; the compile options recorded in the debug information say
// whether our own code was.
TEST_F(ProgramHardening, OwnCodeIsCompiledHardened) {
    const fs::path debug_file = fs::path(TELVORO_TEST_AGENT_BINARY).string() + ".debug";
    // When the debug information was split off into a file beside the program, that file is read;
    // otherwise the program itself is.
    auto with_debug = fs::exists(debug_file) ? ElfFile::open(debug_file) : ElfFile::open(TELVORO_TEST_AGENT_BINARY);
    ASSERT_TRUE(with_debug);
    const auto strings = with_debug->section_named(".debug_str");
    if (!strings) GTEST_SKIP() << "a build without debug information records no compile options";

    std::vector<std::string> wanted = {"-fPIE", "-fstack-protector-strong", "-fstack-clash-protection"};
#if defined(__x86_64__)
    wanted.push_back("-fcf-protection");
#endif
    // One recorded command line per distinct set of options. Ours name the
    // standard the project is written in; C++ of others in the program (the
    // sanitizers' start-up objects) another.
    constexpr std::string_view kOwnCode = "GNU C++23 ";
    std::vector<std::string_view> producers;
    const std::string_view text = with_debug->contents(*strings);
    // Each hit is the start of a recorded command line, which runs to the next NUL. The search
    // goes on one character later, so further hits are found. The views point into with_debug,
    // which has to outlive them.
    for (std::size_t pos = text.find(kOwnCode); pos != std::string_view::npos; pos = text.find(kOwnCode, pos + 1)) {
        producers.push_back(text.substr(pos, text.find('\0', pos) - pos));
    }
    ASSERT_FALSE(producers.empty()) << "no C++ compile options recorded";
    // An option has to be in each of the collected lines. The blank put before it makes the match
    // begin at the start of an option, while a value after it, as in -fcf-protection=full, still
    // matches. A missing option is reported with the first line that lacks it, and the loop goes
    // on to the next option.
    for (const auto& option : wanted) {
        const auto without = std::ranges::find_if(
            producers, [&](std::string_view producer) { return producer.find(" " + option) == std::string_view::npos; });
        if (without != producers.end()) ADD_FAILURE() << option << " is missing from: " << *without;
    }
}

}  // namespace
