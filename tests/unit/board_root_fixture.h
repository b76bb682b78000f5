// A fresh board root per test: PRINTSRV_ROOT points at a new temporary
// directory with the board's top folders, removed again afterwards.
// ProductRoot adds the board's product file, read as a start reads it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/param_table.h"
#include "core/product.h"

class BoardRoot : public ::testing::Test {
  protected:
    // in_memory: under /dev/shm where the machine has it, for tests whose
    // synchronous writes would be slow on a disk.
    explicit BoardRoot(bool in_memory = false) : in_memory_(in_memory) {}

    void SetUp() override {
        std::string tmpl = in_memory_ && access("/dev/shm", W_OK) == 0
                               ? "/dev/shm/printsrv-unit-XXXXXX"
                               : "/tmp/printsrv-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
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

  private:
    bool in_memory_;
};

// A board root whose product file the test writes: load_product() reads it
// into the product record with the editions it allows.  Afterwards the
// product record, editions, parameter visibility and factory defaults are
// those of a board without the file again.
class ProductRoot : public BoardRoot {
  protected:
    using BoardRoot::BoardRoot;

    void load_product(const std::string& text) {
        put("/proc/product_params", text);
        product_params_read(&g_product);
        editions_init();
    }
    void TearDown() override {
        unlink(host("/proc/product_params").c_str());
        product_params_read(&g_product);
        editions_init();
        param_visibility_reset();
        params_defaults_load();
        BoardRoot::TearDown();
    }
};
