# OMBREL_STATIC: the libraries that the packaged ombrel-datasource links come
# from Debian's static archives, so that the executable needs nothing on the
# machine it runs on but glibc (libc, libm, the loader and their kin).
#
# The packages' CMake files import every library as its shared object. Here
# each imported target found so far (gRPC, protobuf, absl, RE2, c-ares, upb,
# OpenSSL, zlib, the MongoDB C driver and libbson, ...) is pointed at the
# archive that the same Debian package installs beside it, and so is every
# shared object named by path in a target's link interface. A library with no
# archive stops the configuration with its name. The C++ runtime and libgcc
# are linked statically as well.
#
# Two libraries that the driver archive names are left out and replaced by
# src/mongo/driver_omitted.c: Cyrus SASL (Kerberos; its start-up loads the
# system's SASL modules) and libmongocrypt (client-side encryption, never
# configured by the plugin).

set(OMBREL_STATIC_OMITTED sasl2 mongocrypt)
# glibc's own libraries stay shared.
set(OMBREL_STATIC_GLIBC c m dl rt resolv pthread)
set(OMBREL_STATIC_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})

# The archive that stands for the shared object at path, "" for one left out.
function(ombrel_static_archive path out)
  get_filename_component(dir "${path}" DIRECTORY)
  get_filename_component(file "${path}" NAME)
  if(NOT file MATCHES "^lib(.+)\\.so(\\.[0-9.]+)?$")
    set(${out} "${path}" PARENT_SCOPE)
    return()
  endif()
  set(name "${CMAKE_MATCH_1}")
  if(name IN_LIST OMBREL_STATIC_OMITTED)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  # The driver's archives carry "-static" in their names.
  string(REGEX REPLACE "^(mongoc|bson)-1\\.0$" "\\1-static-1.0" name "${name}")
  if(NOT EXISTS "${dir}/lib${name}.a")
    message(FATAL_ERROR "OMBREL_STATIC: no static archive for ${path} (expected ${dir}/lib${name}.a)")
  endif()
  set(archives "${dir}/lib${name}.a")
  # ICU's code archive needs its data archive, which only the shared object
  # names itself.
  if(name STREQUAL "icuuc")
    list(APPEND archives "${dir}/libicudata.a")
  endif()
  set(${out} "${archives}" PARENT_SCOPE)
endfunction()

get_directory_property(ombrel_imported IMPORTED_TARGETS)
foreach(target IN LISTS ombrel_imported)
  # The library file itself, for each imported configuration.
  set(properties IMPORTED_LOCATION)
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  if(configs)
    foreach(config IN LISTS configs)
      string(TOUPPER "${config}" config)
      list(APPEND properties IMPORTED_LOCATION_${config})
    endforeach()
  endif()
  foreach(property IN LISTS properties)
    get_target_property(location ${target} ${property})
    if(location AND location MATCHES "\\.so(\\.[0-9.]+)?$")
      ombrel_static_archive("${location}" archive)
      if(archive STREQUAL "")
        message(FATAL_ERROR "OMBREL_STATIC: ${target} is a library that the static build leaves out")
      endif()
      set_target_properties(${target} PROPERTIES ${property} "${archive}")
    endif()
  endforeach()
  # Shared objects named by path in its link interface.
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    set(rewritten "")
    foreach(link IN LISTS links)
      if(IS_ABSOLUTE "${link}" AND link MATCHES "\\.so(\\.[0-9.]+)?$")
        ombrel_static_archive("${link}" link)
      elseif(link MATCHES "^-l(.+)$")
        # A library named by -l, as pkg-config hands them out.
        set(name "${CMAKE_MATCH_1}")
        if(NOT name IN_LIST OMBREL_STATIC_GLIBC AND EXISTS "${OMBREL_STATIC_LIBDIR}/lib${name}.a")
          set(link "${OMBREL_STATIC_LIBDIR}/lib${name}.a")
        endif()
      endif()
      if(NOT link STREQUAL "")
        list(APPEND rewritten "${link}")
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${rewritten}")
  endif()
endforeach()

# The driver's shared targets (the ones the project links) take over the link
# interface of its static ones: the libraries that the archives need, which
# the shared objects carried themselves. The stand-ins for what is left out
# come after the driver on the link line.
add_library(ombrel_driver_omitted STATIC ${CMAKE_SOURCE_DIR}/src/mongo/driver_omitted.c)
foreach(lib mongoc bson)
  get_target_property(links mongo::${lib}_static INTERFACE_LINK_LIBRARIES)
  set_property(TARGET mongo::${lib}_shared APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${links})
  set_property(TARGET mongo::${lib}_shared APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS MONGOC_STATIC BSON_STATIC)
endforeach()
set_property(TARGET mongo::mongoc_shared APPEND PROPERTY INTERFACE_LINK_LIBRARIES ombrel_driver_omitted)

# Debian's driver archive is built to initialise itself: a constructor in its
# mongoc-init member calls mongoc_init before main (OpenSSL's set-up and a
# throw-away SSL context, shared-memory counters, the handshake metadata),
# which costs the plugin's start more than a millisecond whether or not a data
# source is ever used. That member goes in without its constructor and
# destructor, as a driver built without automatic initialisation would be;
# InitDriver (src/mongo/driver.cc) calls mongoc_init before the first client.
# The object goes into the executable itself (OMBREL_STATIC_OBJECTS), ahead of
# the archive, whose own member is then never pulled in.
set(ombrel_static_dir ${CMAKE_BINARY_DIR}/static)
file(MAKE_DIRECTORY ${ombrel_static_dir})
get_target_property(ombrel_mongoc_archive mongo::mongoc_static IMPORTED_LOCATION_NONE)
execute_process(COMMAND ${CMAKE_AR} x ${ombrel_mongoc_archive} mongoc-init.c.o
                WORKING_DIRECTORY ${ombrel_static_dir} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${ombrel_static_dir}/mongoc-init.c.o)
  message(FATAL_ERROR "OMBREL_STATIC: no mongoc-init.c.o in ${ombrel_mongoc_archive}")
endif()
execute_process(COMMAND ${CMAKE_OBJCOPY}
                  --remove-section=.init_array --remove-section=.rela.init_array
                  --remove-section=.fini_array --remove-section=.rela.fini_array
                  mongoc-init.c.o mongoc-init-explicit.o
                WORKING_DIRECTORY ${ombrel_static_dir} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "OMBREL_STATIC: objcopy of mongoc-init.c.o failed")
endif()
set(OMBREL_STATIC_OBJECTS ${ombrel_static_dir}/mongoc-init-explicit.o)

# The C++ runtime and libgcc go into the executable too. The linker's map
# (build-release/ombrel-datasource.map) tells scripts/package.sh which
# archives went in, and so which license texts ship.
add_link_options(-static-libstdc++ -static-libgcc "LINKER:-Map=$<TARGET_PROPERTY:NAME>.map")
