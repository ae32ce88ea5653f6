/*
 * Exercises the parser for single authorized_keys lines, the cleanup that takes a device's own key
 * out of such files, and the JSON form of its result. The cleanup tests share a fixture with a key
 * directory and a home directory under a temporary root. Each test writes its files first, passes
 * the key directory and a list of paths to delete_self_ssh_key, then checks both the returned
 * record and what is left on disk. Expected order matters throughout, because lists are compared
 * as whole vectors and JSON as exact text.
 */
#include "app/ssh_keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Both blobs share a long prefix and differ only in their tails, so a match on part of the blob
// would drop the wrong line.
constexpr std::string_view kBlob = "AAAAC3NzaC1lZDI1NTE5AAAAIDevice";
constexpr std::string_view kOtherBlob = "AAAAC3NzaC1lZDI1NTE5AAAAIOther";

TEST(ParseAuthorizedKeysLine, FindsTheKeyBehindOptionsAndBeforeTheComment) {
    struct Case {
        std::string line;
        std::optional<AuthorizedKey> key;
    };
    // A type needs a blob after it: "ssh-rsa" alone yields nullopt. In the options case the first
    // token is no key type, so the result comes from the second and third tokens, ssh-rsa and
    // BBBB.
    const std::vector<Case> cases = {
        {"ssh-ed25519 AAAA me@host\n", AuthorizedKey{"ssh-ed25519", "AAAA"}},
        {"from=\"10.0.0.1\",command=\"/bin/true\" ssh-rsa BBBB c", AuthorizedKey{"ssh-rsa", "BBBB"}},
        {"  ecdsa-sha2-nistp256\tCCCC\r\n", AuthorizedKey{"ecdsa-sha2-nistp256", "CCCC"}},
        {"sk-ssh-ed25519@openssh.com DDDD", AuthorizedKey{"sk-ssh-ed25519@openssh.com", "DDDD"}},
        // No-break space and ideographic space separate tokens too.
        {"ssh-rsa\u00a0EEEE\u3000comment", AuthorizedKey{"ssh-rsa", "EEEE"}},
        // A comment word with a key prefix counts as a key.
        {"# ssh-rsa FFFF", AuthorizedKey{"ssh-rsa", "FFFF"}},
        {"# a comment\n", std::nullopt},
        {"ssh-rsa\n", std::nullopt},
        {"rsa-sha2-256 GGGG", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_authorized_keys_line(c.line), c.key) << c.line;
    }
}

class SshKeyCleanupTest : public ::testing::Test {
protected:
    // Creates the directories but no key files, so a test can leave out the public key.
    void SetUp() override {
        key_dir_ = root_ / "sshcerts";
        fs::create_directories(key_dir_);
        fs::create_directories(root_ / "home");
    }

    void write_key_files() {
        write(key_dir_ / "UserCert.key", "private");
        write(key_dir_ / "UserCert.pem", "cert");
        // The leading blank line means the key has to be found past the first line. The trailing
        // word differs from the comments used in the key lists, so a match cannot depend on it.
        write(key_dir_ / "UserCert.pub", "\nssh-ed25519 " + std::string(kBlob) + " device\n");
    }
    static void write(const fs::path& path, std::string_view text) {
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the code under test reads the file.
        std::ofstream(path, std::ios::binary) << text;
    }
    // A missing file also reads as "", so a check for emptiness needs a separate check that the
    // file exists.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Uses lstat so that a link is described itself, not its target. EXPECT is used because ASSERT
    // cannot return from a function with a result.
    static struct stat stat_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }
    // Joining does not normalise, so names such as "dir/.." and "dir/" reach the cleanup as
    // written.
    std::string in_home(std::string_view name) const { return (root_ / "home" / name).string(); }
    // The order key, pem, pub is the order in which removed_files is expected.
    std::vector<std::string> key_file_paths() const {
        return {(key_dir_ / "UserCert.key").string(), (key_dir_ / "UserCert.pem").string(),
                (key_dir_ / "UserCert.pub").string()};
    }

    // Must stay declared before root_, whose initialiser reads it; members are initialised in
    // declaration order.
    TempDir temp_{"ssh-keys"};
    fs::path root_ = temp_.path();
    fs::path key_dir_;
};

TEST_F(SshKeyCleanupTest, DropsEveryLineOfTheDeviceKeyAndKeepsTheRestByteForByte) {
    write_key_files();
    const std::string key = "ssh-ed25519 " + std::string(kBlob);
    const std::string other = "ssh-ed25519 " + std::string(kOtherBlob) + " someone\n";
    const fs::path file = in_home("authorized_keys");
    // Seven lines, three of them with the device key: one behind options, one bare, and a last one
    // without a line end. The ssh-rsa line has the same blob but stays, since type and blob must
    // both match.
    write(file, "# keys\n" + other + "command=\"/bin/date\",no-pty " + key + " old comment\n" + "\n" +
                    key + "\n" + "ssh-rsa " + std::string(kBlob) + " same blob, other type\n" + key);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Giving a file to another owner normally needs root, so ownership is checked only then.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
    }
    const ino_t inode_before = stat_of(file).st_ino;

    auto result = delete_self_ssh_key(key_dir_, {file.string()});
    ASSERT_TRUE(result) << result.error().message;

    EXPECT_EQ(read(file), "# keys\n" + other + "\n" + "ssh-rsa " + std::string(kBlob) + " same blob, other type\n");
    const struct stat after = stat_of(file);
    // The old file still holds its inode while a replacement is being written, so a new number
    // shows that another file took its place. Mode and owner must therefore be carried over
    // explicitly.
    EXPECT_NE(after.st_ino, inode_before) << "replaced whole, not rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 5678u);
    }
    ASSERT_EQ(result->authorized_keys_cleaned.size(), 1u);
    EXPECT_EQ(result->authorized_keys_cleaned[0].file, file.string());
    EXPECT_EQ(result->authorized_keys_cleaned[0].lines, 3u);
    EXPECT_FALSE(result->public_key_unknown);
    EXPECT_EQ(result->removed_files, key_file_paths());
    // symlink_status does not follow links, so a leftover dangling link would still count as
    // existing.
    for (const auto& path : key_file_paths()) EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    for (const auto& entry : fs::directory_iterator(root_ / "home")) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
}

TEST_F(SshKeyCleanupTest, TheOnlyLineWithoutALineEndLeavesAnEmptyFileWithItsMode) {
    write_key_files();
    const fs::path file = in_home("only");
    write(file, "no-agent-forwarding ssh-ed25519 " + std::string(kBlob));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

    auto result = delete_self_ssh_key(key_dir_, {file.string()});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(read(file), "");
    // Also proves that the file still exists, which the empty read above cannot show.
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u);
    ASSERT_EQ(result->authorized_keys_cleaned.size(), 1u);
    EXPECT_EQ(result->authorized_keys_cleaned[0].lines, 1u);
}

TEST_F(SshKeyCleanupTest, LinksFifosAndOddPathsAreRefusedAndMissingFilesSkipped) {
    write_key_files();
    const std::string line = "ssh-ed25519 " + std::string(kBlob) + "\n";
    const fs::path real = in_home("real_keys");
    write(real, line);
    fs::create_symlink(real, in_home("linked_keys"));
    fs::create_directories(root_ / "home" / "dir");
    write(root_ / "home" / "dir" / "authorized_keys", line);
    fs::create_directory_symlink(root_ / "home" / "dir", root_ / "home" / "linked_dir");
    ASSERT_EQ(::mkfifo(in_home("fifo").c_str(), 0600), 0);
    write(root_ / "home" / "plain", "x");
    const fs::path untouched = in_home("no_key_lines");
    write(untouched, "ssh-ed25519 " + std::string(kOtherBlob) + "\n");
    const ino_t untouched_inode = stat_of(untouched).st_ino;

    // In order: a link as the file, a link as a parent directory, a FIFO, a regular file used as a
    // directory, a directory, a path ending in "..", and a trailing slash. Opening a FIFO for
    // reading can block until a writer appears.
    const std::vector<std::string> refused = {
        in_home("linked_keys"), in_home("linked_dir/authorized_keys"), in_home("fifo"),
        in_home("plain/authorized_keys"), in_home("dir"), in_home("dir/.."), in_home("dir/"),
    };
    std::vector<std::string> given = refused;
    given.push_back(in_home("missing"));
    given.push_back(in_home("missing_dir/authorized_keys"));
    given.push_back(untouched.string());

    auto result = delete_self_ssh_key(key_dir_, given);
    ASSERT_TRUE(result) << result.error().message;
    // Refused paths come back as given and in the given order, without failing the run. The two
    // missing paths are not reported here.
    EXPECT_EQ(result->refused_links, refused);
    EXPECT_TRUE(result->authorized_keys_cleaned.empty());
    EXPECT_EQ(read(real), line);
    EXPECT_EQ(read(root_ / "home" / "dir" / "authorized_keys"), line);
    // An unchanged inode shows that a file without a matching line is not replaced at all.
    EXPECT_EQ(stat_of(untouched).st_ino, untouched_inode);
    EXPECT_TRUE(fs::is_symlink(in_home("linked_keys")));
}

TEST_F(SshKeyCleanupTest, WithoutThePublicKeyNoAuthorizedKeysFileIsTouched) {
    write(key_dir_ / "UserCert.key", "private");
    write(key_dir_ / "UserCert.pem", "cert");
    const fs::path file = in_home("authorized_keys");
    write(file, "ssh-ed25519 " + std::string(kBlob) + "\n");

    auto result = delete_self_ssh_key(key_dir_, {file.string()});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->public_key_unknown);
    EXPECT_TRUE(result->authorized_keys_cleaned.empty());
    // The absent .pub file is left out of the list and is not an error.
    EXPECT_EQ(result->removed_files,
              (std::vector<std::string>{key_file_paths()[0], key_file_paths()[1]}));
    EXPECT_EQ(read(file), "ssh-ed25519 " + std::string(kBlob) + "\n");

    // Run again: nothing left to do, and the public key stays unknown.
    auto again = delete_self_ssh_key(key_dir_, {file.string()});
    ASSERT_TRUE(again);
    EXPECT_EQ(to_wire_json(to_json(*again)),
              R"({"authorized_keys_cleaned":[],"public_key_unknown":true,"refused_links":[],"removed_files":[]})");
}

TEST_F(SshKeyCleanupTest, AKeyFileThatIsALinkIsRemovedWithoutItsTarget) {
    write_key_files();
    const fs::path target = root_ / "elsewhere.key";
    write(target, "keep me");
    // The regular file has to go first, because create_symlink fails when the path already exists.
    fs::remove(key_dir_ / "UserCert.key");
    fs::create_symlink(target, key_dir_ / "UserCert.key");

    auto result = delete_self_ssh_key(key_dir_, {});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->removed_files, key_file_paths());
    EXPECT_EQ(read(target), "keep me");
}

TEST_F(SshKeyCleanupTest, AFileThatIsNotTextEndsTheRunAndKeepsEarlierChanges) {
    write_key_files();
    const std::string line = "ssh-ed25519 " + std::string(kBlob) + "\n";
    const fs::path first = in_home("first");
    const fs::path binary = in_home("binary");
    write(first, line);
    // The bytes 0xff and 0xfe never occur in valid UTF-8. The matching line before them must also
    // survive, so the whole file has to be checked before anything is written back.
    write(binary, line + "\xff\xfe\n");

    auto result = delete_self_ssh_key(key_dir_, {first.string(), binary.string()});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid data");
    // Paths are handled in the given order and an error does not roll back earlier files.
    EXPECT_EQ(read(first), "") << "the first file stays cleaned";
    EXPECT_EQ(read(binary), line + "\xff\xfe\n");
    EXPECT_TRUE(fs::exists(key_dir_ / "UserCert.key")) << "the key files go only after the lists";
}

TEST(SshKeyCleanupJson, KeysComeInAscendingOrder) {
    SshKeyCleanup cleanup;
    // The fields are filled in without setting public_key_unknown, which is expected to default to
    // false and still appear in the output.
    cleanup.authorized_keys_cleaned.push_back({.file = "a/keys", .lines = 2});
    cleanup.refused_links = {"l"};
    cleanup.removed_files = {"/s/UserCert.key"};
    EXPECT_EQ(to_wire_json(to_json(cleanup)),
              R"({"authorized_keys_cleaned":[{"file":"a/keys","lines":2}],"public_key_unknown":false,)"
              R"("refused_links":["l"],"removed_files":["/s/UserCert.key"]})");
}

}  // namespace
}  // namespace telvoro
