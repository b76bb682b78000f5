// A fresh board root with simulated USB printers, for the USB tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "board/sim/usb_sim.h"
#include "ports/usb/treeparse.h"

// Gives each test its own temporary root, named by PRINTSRV_ROOT, whose sim/usb directory holds
// the printer placement file and each device's output and log. SetUp and TearDown both free the
// parsed tree and stop the simulator, so nothing from an earlier test carries over.
class UsbBoardRoot : public ::testing::Test {
  protected:
    std::string root;

    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/printsrv-usb-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("PRINTSRV_ROOT", root.c_str(), 1);
        // Cleared so that a value in the calling environment does not reach the code under test.
        unsetenv("USB_DEVFS_PATH");
        mkdir((root + "/sim").c_str(), 0755);
        mkdir((root + "/sim/usb").c_str(), 0755);
        // Cleared before the board's port map is set, because the previous test may have left a
        // tree or a running simulator.
        usb_tree_free_all();
        usb_sim_stop();
        usb_tree_set_board(usb_port_map_for_board(298, 1), 298);  // map A, no bus excluded
    }

    void TearDown() override {
        usb_tree_free_all();
        usb_sim_stop();
        // The root comes from mkdtemp's template, which holds no quote, so the single quotes keep
        // the shell command whole.
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root;
        unsetenv("PRINTSRV_ROOT");
    }

    // Writes the placement file: one printer per line.
    void place(const std::string& lines) { std::ofstream(root + "/sim/usb/printers") << lines; }

    // Places the printers and reads the tree once.
    void start_tree(const std::string& lines) {
        place(lines);
        // The tree must be initialised before the first rescan; a negative rescan result is a
        // failure.
        ASSERT_EQ(usb_tree_init(), 0);
        ASSERT_GE(usb_tree_rescan(), 0);
    }

    void control(const std::string& line) { ASSERT_EQ(usb_sim_control(line.c_str()), 0) << line; }

    // EXPECT rather than ASSERT, because the method returns a value: a failure is recorded and the
    // test goes on.
    UsbSimStats stats(const char* name) {
        UsbSimStats s;
        EXPECT_EQ(usb_sim_stats(name, &s), 0) << name;
        return s;
    }

    // Reads the device's whole output file in binary, so NUL and high bytes of print data compare
    // exactly.
    std::string received(const std::string& name) {
        std::ifstream in(root + "/sim/usb/" + name + ".out", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};
