# Shared by the README commands: the packages a build needs.
BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libsqlite3-dev libjsoncpp-dev libcurl4-openssl-dev binutils zip)
# systemd: systemd-analyze, which the package check runs on the unit; curl and
# openssl: the tool tests compare with curl itself over http and https.
TEST_PACKAGES=(libgtest-dev libgmock-dev clang-14 libclang-rt-14-dev sqlite3 systemd curl openssl)
DEMO_PACKAGES=(libcpp-httplib-dev)
BENCH_PACKAGES=(libbenchmark-dev)
