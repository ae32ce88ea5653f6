#pragma once
// Shell scripts in place of the macOS programs: each writes its arguments to
// "<name>.calls" in the folder, one run per line, and then runs the given body.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/programs.h"

namespace telvoro::testing {

class FakeMacTools {
public:
    explicit FakeMacTools(std::filesystem::path dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }
    ~FakeMacTools() { platform::reset_program_paths(); }

    // `body` runs after the call is noted; "$@" are the arguments.
    void put(const std::string& name, const std::string& body) {
        const auto path = dir_ / ("fake_mac_" + name);
        std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / (name + ".calls")).string() << "'\n"
                            << body << "\n";
        ::chmod(path.c_str(), 0755);
        (void)platform::set_program_path(name, path.string());
    }
    // A program that cannot be started.
    void missing(const std::string& name) { (void)platform::set_program_path(name, (dir_ / "absent").string()); }

    std::string calls(const std::string& name) const {
        std::ifstream in(dir_ / (name + ".calls"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path dir_;
};

}  // namespace telvoro::testing
