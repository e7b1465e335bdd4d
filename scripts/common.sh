# Shared by the README commands: the packages a build needs.
BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libsqlite3-dev libjsoncpp-dev libcurl4-openssl-dev binutils zip)
TEST_PACKAGES=(libgtest-dev libgmock-dev clang-14 libclang-rt-14-dev sqlite3 curl openssl)
DEMO_PACKAGES=(libcpp-httplib-dev)
BENCH_PACKAGES=(libbenchmark-dev)
