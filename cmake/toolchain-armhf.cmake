# Cross-build for 32-bit ARM (ARMv7, hard float) with Debian's cross compiler and the armhf
# builds of the libraries installed through multiarch (/usr/lib/arm-linux-gnueabihf).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake ...
# Programs built here run on this machine under qemu-user: ctest and GoogleTest's test
# listing start them through the emulator, and programs that tests start themselves go
# through the kernel's binfmt registration of qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# ARM state rather than the compiler's default Thumb-2: in Thumb state a function's address
# carries the Thumb bit, and UndefinedBehaviorSanitizer's alignment check reports every
# reference bound to a function (stream manipulators such as std::hex) as misaligned.
# -Wno-psabi: the compiler notes every standard-library call whose argument passing changed
# in GCC 7.1; everything here is built by one compiler.
set(CMAKE_C_FLAGS_INIT "-marm -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-marm -Wno-psabi")

# Libraries and headers come from the multiarch folders of this machine's own root; host
# programs (python3, the peers) are this machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")

find_program(OXA_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OXA_QEMU_ARM})
