# Cross-compiling for 64-bit ARM cameras on Debian's multiarch: the aarch64-linux-gnu cross
# compilers, the arm64 libraries and headers of the :arm64 -dev packages (scripts/install-cross-deps)
# and qemu-aarch64 to run what was built, test discovery among it.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross libc lives in /usr/aarch64-linux-gnu, the arm64 libraries of the multiarch packages
# below / (/usr/lib/aarch64-linux-gnu), those of OpenCV's codecs that cannot be installed beside
# the native ones in a folder of their own (scripts/install-cross-deps unpacks them there): all
# are roots, searched for libraries, headers and packages only; programs (pkg-config, the host's
# tools) come from the host.
set(AARCH64_UNPACKED_ROOT /opt/aarch64-linux-gnu-opencv)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${AARCH64_UNPACKED_ROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# OpenCV's CMake configuration comes with the meta package libopencv-dev, which cannot be
# installed for two architectures at once: the component packages' libraries are found by a
# configuration of our own instead (aarch64-opencv/OpenCVConfig.cmake).
set(OpenCV_DIR ${CMAKE_CURRENT_LIST_DIR}/aarch64-opencv CACHE PATH "OpenCV's configuration for arm64")

# The linker reads the unpacked libraries' own dependencies (GDAL's, some of them in /usr/lib
# without the architecture's folder) from there too.
set(_unpacked_link_flags "-Wl,-rpath-link,${AARCH64_UNPACKED_ROOT}/usr/lib/aarch64-linux-gnu")
string(APPEND _unpacked_link_flags " -Wl,-rpath-link,${AARCH64_UNPACKED_ROOT}/usr/lib")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_unpacked_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_unpacked_link_flags}")

# Programs built here run under qemu's user-mode emulator. Its prefix is the unpacked folder: a
# file the arm64 program opens is read from there when it is there (the unpacked libraries), from
# the machine's own tree otherwise, where the arm64 dynamic loader and every other arm64 library
# are (/lib/ld-linux-aarch64.so.1 and /usr/lib/aarch64-linux-gnu, of libc6:arm64 and the others).
find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64} -L ${AARCH64_UNPACKED_ROOT})
