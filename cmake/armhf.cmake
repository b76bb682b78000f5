# Cross build for the board's architecture, 32-bit ARMv7 hard-float (armhf),
# by clang for the arm-linux-gnueabihf target over Debian's cross toolchain
# (its libstdc++, start files and binutils) and the :armhf packages of the
# libraries (scripts/install-deps.sh installs them).  The program is what
# Debian's armhf gcc makes (ARMv7-A, Thumb-2, VFPv3-D16, the hard-float ABI),
# in about half of gcc's compile time; the test scripts build with clang
# everywhere, so the warnings they check are one compiler's.  The unit tests
# run under qemu-arm with the armhf library root; ctest and test discovery use
# it by themselves.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)

# Debian's multiarch layout: the armhf headers and libraries sit beside the
# machine's own under /usr, in the arm-linux-gnueabihf folders.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /)
