// A fresh board root per test: PRINTSRV_ROOT points at a new temporary
// directory with the board's top folders, removed again afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class BoardRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/printsrv-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("PRINTSRV_ROOT", root_.c_str(), 1);
        for (const char* d : {"etc", "var", "tmp", "flash", "dev", "proc", "sim"})
            std::filesystem::create_directory(root_ + "/" + d);
    }
    void TearDown() override {
        unsetenv("PRINTSRV_ROOT");
        std::filesystem::remove_all(root_);
    }
    std::string host(const std::string& board_path) const { return root_ + board_path; }
    void put(const std::string& board_path, const std::string& text) const {
        std::ofstream(host(board_path), std::ios::binary) << text;
    }
    bool exists(const std::string& board_path) const {
        return std::filesystem::exists(host(board_path));
    }
    std::string get(const std::string& board_path) const {
        std::ifstream f(host(board_path), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string root_;
};
