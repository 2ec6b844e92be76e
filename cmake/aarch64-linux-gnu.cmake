# Cross build for arm64 Linux from Debian's multiarch packages (scripts/test-arm64.sh sets
# the machine up). The arm64 libraries sit beside the amd64 ones in /usr/lib/aarch64-linux-gnu,
# so there is no separate root to search; Qt's host tools (moc, uic, rcc, lrelease) are the
# amd64 ones its arm64 packages name.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)
# Plain qemu-aarch64 finds the arm64 loader and libraries where multiarch put them. Pointing
# it at them with -L mixes a loader and a C library of different versions, and a program
# that starts a thread then spins.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
