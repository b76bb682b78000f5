// Every unit test runs with the hooks that the program's assembly gives the
// floors, installed once before the first test, as static_init_all does.
#include <gtest/gtest.h>

#include "app/hooks.h"

namespace {

class AssemblyHooks : public ::testing::Environment {
  public:
    void SetUp() override { assembly_hooks_install(); }
};

const auto* const g_assembly_hooks = ::testing::AddGlobalTestEnvironment(new AssemblyHooks);

}  // namespace
