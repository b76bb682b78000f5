# The supplicant library: Debian 12's wpasupplicant 2.10 source, unpacked by
# scripts/install-deps.sh, with the project's patches and configuration of
# board/wpa, built by its own make as a static library with C flags of its
# own (its code is not held to the program's warnings).  libnl-3 and
# libnl-genl-3 are linked beneath it only.
set(PRINTSRV_SUPPLICANT_SOURCE /opt/printsrv-test/wpa-src CACHE PATH
    "Debian's wpasupplicant source tree (scripts/install-deps.sh unpacks it)")
set(PRINTSRV_SUPPLICANT_JOBS 2 CACHE STRING "Parallel compile jobs of the supplicant's make")
option(PRINTSRV_SUPPLICANT_DRIVER_CMD
       "The nl80211 driver passes the WLAN chip's private commands (board/wpa/driver_cmd.c)" ON)
if(PRINTSRV_SUPPLICANT_DRIVER_CMD)
    set(_wpa_driver_cmd on)
else()
    set(_wpa_driver_cmd off)
endif()

if(NOT EXISTS ${PRINTSRV_SUPPLICANT_SOURCE}/wpa_supplicant/wpa_supplicant.c)
    message(FATAL_ERROR
        "No supplicant source in ${PRINTSRV_SUPPLICANT_SOURCE}: run scripts/install-deps.sh "
        "(as root), or configure with -DPRINTSRV_SUPPLICANT=OFF")
endif()

find_path(PRINTSRV_LIBNL_INCLUDE netlink/netlink.h PATH_SUFFIXES libnl3 REQUIRED)
find_library(PRINTSRV_LIBNL nl-3 REQUIRED)
find_library(PRINTSRV_LIBNL_GENL nl-genl-3 REQUIRED)

# Its optimisation and debug flags are the build type's unless this is set.
# The test trees set -O0: the library is Debian's code, not the program's, the
# tests run it only for 802.1X on the wire, and its 146 files compile in four
# fifths of the processor time of -O1 or -O2.
set(PRINTSRV_SUPPLICANT_FLAGS "" CACHE STRING
    "Optimisation and debug flags of the supplicant library (empty: the build type's)")
string(TOUPPER "${CMAKE_BUILD_TYPE}" _build_type)
if(PRINTSRV_SUPPLICANT_FLAGS)
    set(_wpa_opt_flags "${PRINTSRV_SUPPLICANT_FLAGS}")
else()
    set(_wpa_opt_flags "${CMAKE_C_FLAGS_${_build_type}}")
endif()
set(_wpa_cflags "${CMAKE_C_FLAGS} ${_wpa_opt_flags} -MMD -Wall -Wno-deprecated-declarations -fno-strict-aliasing -D_FILE_OFFSET_BITS=64")
# Debian's own sources trip gcc's -Wuse-after-free (bss.c): a warning about
# code that is not ours, kept out of the build's output.
include(CheckCCompilerFlag)
check_c_compiler_flag(-Wuse-after-free PRINTSRV_CC_HAS_USE_AFTER_FREE)
if(PRINTSRV_CC_HAS_USE_AFTER_FREE)
    string(APPEND _wpa_cflags " -Wno-use-after-free")
endif()
string(STRIP "${_wpa_cflags}" _wpa_cflags)
set(_wpa_cc ${CMAKE_C_COMPILER})
if(CMAKE_C_COMPILER_LAUNCHER)
    list(JOIN CMAKE_C_COMPILER_LAUNCHER " " _launcher)
    set(_wpa_cc "${_launcher} ${CMAKE_C_COMPILER}")
elseif(DEFINED ENV{CMAKE_C_COMPILER_LAUNCHER})
    set(_wpa_cc "$ENV{CMAKE_C_COMPILER_LAUNCHER} ${CMAKE_C_COMPILER}")
endif()
# A cross-compiling clang is told its target on its command line.
if(CMAKE_C_COMPILER_TARGET)
    string(APPEND _wpa_cc " --target=${CMAKE_C_COMPILER_TARGET}")
endif()

set(_wpa_dir ${CMAKE_BINARY_DIR}/supplicant)
set(_wpa_lib ${_wpa_dir}/libprintsrv_wpas.a)
file(GLOB _wpa_patches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/board/wpa/patches/*)
add_custom_command(
    OUTPUT ${_wpa_lib}
    COMMAND ${CMAKE_SOURCE_DIR}/board/wpa/build.sh ${PRINTSRV_SUPPLICANT_SOURCE} ${_wpa_dir}
            ${_wpa_lib} ${PRINTSRV_SUPPLICANT_JOBS} ${PRINTSRV_LIBNL_INCLUDE} "${_wpa_cc}"
            ${CMAKE_AR} "${_wpa_cflags}" ${_wpa_driver_cmd}
    DEPENDS ${CMAKE_SOURCE_DIR}/board/wpa/build.sh ${CMAKE_SOURCE_DIR}/board/wpa/supplicant.config
            ${CMAKE_SOURCE_DIR}/board/wpa/thread_main.c ${CMAKE_SOURCE_DIR}/board/wpa/driver_cmd.c
            ${_wpa_patches} ${PRINTSRV_SUPPLICANT_SOURCE}/src/common/version.h
    COMMENT "Building the supplicant library from ${PRINTSRV_SUPPLICANT_SOURCE}"
    VERBATIM)
add_custom_target(printsrv_wpas_build ALL DEPENDS ${_wpa_lib})

# The library with what it links: OpenSSL and libnl beneath it.
add_library(printsrv_wpas STATIC IMPORTED GLOBAL)
set_target_properties(printsrv_wpas PROPERTIES IMPORTED_LOCATION ${_wpa_lib})
target_link_libraries(printsrv_wpas INTERFACE ${PRINTSRV_LIBNL_GENL} ${PRINTSRV_LIBNL}
                      OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
add_dependencies(printsrv_wpas printsrv_wpas_build)
# The supplicant's headers and the configuration's defines for the project's
# sources that call into it.
set(PRINTSRV_SUPPLICANT_TREE ${_wpa_dir}/tree)
