# A native 32-bit tree on an x86-64 machine: this machine's g++ with -m32 (g++-12-multilib)
# and the i386 builds of the libraries installed through multiarch
# (/usr/lib/i386-linux-gnu). Pointers, long and size_t have 32 bits, as on the console's
# 32-bit ARM processor, and the programs run on this machine's kernel at full speed.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i386.cmake ...
# Doubles are computed in SSE2 registers: the x87 unit's 80-bit intermediate results would
# round otherwise than ARM's double arithmetic does.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Libraries are looked for in the i386 folders only (the x86-64 ones would not link).
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
