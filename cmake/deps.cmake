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
# The profiler walks stacks with libunwind, which reads compressed sections
# with liblzma. The shared libprofiler names both itself; its static archive
# (OMBREL_STATIC) does not, so they are named here.
find_library(OMBREL_UNWIND_LIB unwind REQUIRED)
find_library(OMBREL_LZMA_LIB lzma REQUIRED)
if(OMBREL_STATIC)
  # libunwind's archive also carries the _Unwind_* calls of libgcc's unwinder:
  # libgcc_eh comes first, so that the C++ runtime keeps its own. The archive
  # is not position-independent code, hence an executable at a fixed address.
  set_property(TARGET PkgConfig::PROFILER APPEND PROPERTY INTERFACE_LINK_LIBRARIES gcc_eh)
  set_property(TARGET PkgConfig::PROFILER APPEND PROPERTY INTERFACE_LINK_OPTIONS -no-pie)
endif()
set_property(TARGET PkgConfig::PROFILER APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${OMBREL_UNWIND_LIB} ${OMBREL_LZMA_LIB})
find_package(Boost 1.74 REQUIRED)
if(OMBREL_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
find_program(FLATC flatc REQUIRED)
