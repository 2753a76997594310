# Every third-party package is found here, from the Debian packages that
# scripts/setup.sh installs. Nothing is downloaded.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(FlatBuffers CONFIG REQUIRED)
find_package(mongoc-1.0 CONFIG REQUIRED)
find_package(bson-1.0 CONFIG REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The profiling endpoint: gperftools' CPU profiler, and Boost's header-only
# Beast and Asio for its HTTP server.
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
find_package(Boost 1.74 REQUIRED)
if(OMBREL_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
find_program(FLATC flatc REQUIRED)
