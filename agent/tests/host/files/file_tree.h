#pragma once
// Folder trees for the file tests of this folder; defined in
// files_admission_test.cpp.

#include <filesystem>
#include <string>
#include <string_view>

namespace telvoro::files_test {

// A fresh folder searchable by everyone (a test acting as another user must
// reach below it), as its canonical path; empty when it cannot be made.
std::filesystem::path make_temp_folder();
void remove_temp_folder(const std::filesystem::path& base);

// The file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// One line per entry; "@" in a link target stands for the base folder:
//   d home/a                folder (parents made)
//   f home/a/x.txt          file holding its own relative path
//   f home/a/x.txt = text   file holding "text"
//   l home/link -> target   symbolic link
//   p home/pipe             FIFO
void build_tree(const std::filesystem::path& base, std::string_view lines);

}  // namespace telvoro::files_test
