# Cross-compiles the Windows build as 64-bit code: the same sources and Win32
# calls, for hosts whose kernel cannot run 32-bit programs (and so 32-bit
# Wine). Used to run the Windows test suite there.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The win32 thread model. The posix one links winpthreads in statically, and
# winpthreads imports KERNEL32!GetTickCount64, which Windows XP lacks: XP
# would refuse to load the programs. GoogleTest builds with the win32 model
# too (tests/CMakeLists.txt gives it the one class it misses).
# scripts/check-windows-exe.sh checks every imported function.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh 64)
