# Cross build for the board's architecture, 32-bit ARMv7 hard-float (armhf),
# with Debian's cross compiler and the :armhf packages of the libraries
# (scripts/install-deps.sh installs both).  The unit tests run under qemu-arm
# with the armhf library root; ctest and test discovery use it by themselves.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Debian's multiarch layout: the armhf headers and libraries sit beside the
# machine's own under /usr, in the arm-linux-gnueabihf folders.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /)
