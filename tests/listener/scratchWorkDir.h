// SPDX-License-Identifier: Apache-2.0
// A working directory of a test's own: made under the temporary directory and entered, so that the
// files the listener reads there (known_servers, alert_senders) are the test's alone, even when
// other tests run at the same time; left and removed when the object ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class ScratchWorkDir {
  public:
    ScratchWorkDir() : _previous(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "cimplugin-listener.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        _path = pattern;
        std::filesystem::current_path(_path);
    }
    ~ScratchWorkDir() {
        std::error_code ignored;
        std::filesystem::current_path(_previous, ignored);
        std::filesystem::remove_all(_path, ignored);
    }
    ScratchWorkDir(const ScratchWorkDir&) = delete;
    ScratchWorkDir& operator=(const ScratchWorkDir&) = delete;

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(_path / name, std::ios::trunc) << text;
    }
    void append(const std::string& name, const std::string& text) const {
        std::ofstream(_path / name, std::ios::app) << text;
    }

  private:
    std::filesystem::path _previous, _path;
};
