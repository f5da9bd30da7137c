# Every third-party library comes from Debian packages (see scripts/setup-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS regex iostreams thread)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(LIBXSLT REQUIRED IMPORTED_TARGET libxslt libexslt)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(Qt6 REQUIRED COMPONENTS Gui Widgets Test)

# The converter links the libraries below from their static archives, where
# Debian ships them, so the loader maps and relocates fewer objects when it
# starts (a small file's conversion spent a third of its instructions there). A
# target asks for it with the ORV_STATIC_LEAF_LIBS property; every other target
# links them shared. A library qualifies when no shared library the converter
# loads at start depends on it. ICU (and the C++ runtime, app/CMakeLists.txt)
# also come shared with the modules loaded later (the window, libxml2): that
# second copy keeps its own state, which is safe as the converter exports none
# of their symbols (the modules bind their own copy) and only C data crosses
# to a module (tests/app/ModuleLoaderTest.cpp).
# orv_leaf_library(<name> <shared target> ARCHIVES <lib>...) defines
# orv::<name>; without all of the archives it is the shared target.
function(orv_leaf_library name shared)
  cmake_parse_arguments(ARG "" "" "ARCHIVES" ${ARGN})
  add_library(orv::${name} INTERFACE IMPORTED)
  set(archives "")
  foreach(lib IN LISTS ARG_ARCHIVES)
    find_library(ORV_ARCHIVE_${lib} NAMES lib${lib}.a)
    if(NOT ORV_ARCHIVE_${lib})
      target_link_libraries(orv::${name} INTERFACE ${shared})
      return()
    endif()
    list(APPEND archives ${ORV_ARCHIVE_${lib}})
  endforeach()
  set(static "$<BOOL:$<TARGET_PROPERTY:ORV_STATIC_LEAF_LIBS>>")
  foreach(archive IN LISTS archives)
    target_link_libraries(orv::${name} INTERFACE "$<${static}:${archive}>")
  endforeach()
  target_link_libraries(orv::${name} INTERFACE "$<$<NOT:${static}>:${shared}>")
  # What compiling against the library needs, either way.
  target_include_directories(orv::${name} INTERFACE $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(orv::${name} INTERFACE $<TARGET_PROPERTY:${shared},INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(orv::${name} INTERFACE $<TARGET_PROPERTY:${shared},INTERFACE_COMPILE_OPTIONS>)
endfunction()
orv_leaf_library(sqlite3 SQLite::SQLite3 ARCHIVES sqlite3)
# ICU's data archive puts its 30 MB of data into the executable, mapped as the
# shared library's is: only the pages read are loaded.
orv_leaf_library(icui18n ICU::i18n ARCHIVES icui18n)
orv_leaf_library(icuuc ICU::uc ARCHIVES icuuc)
orv_leaf_library(icudata ICU::data ARCHIVES icudata)
orv_leaf_library(boost_regex Boost::regex ARCHIVES boost_regex)
orv_leaf_library(zstd PkgConfig::ZSTD ARCHIVES zstd)
orv_leaf_library(zlib ZLIB::ZLIB ARCHIVES z)
orv_leaf_library(libdeflate PkgConfig::LIBDEFLATE ARCHIVES deflate)
orv_leaf_library(gumbo PkgConfig::GUMBO ARCHIVES gumbo)
orv_leaf_library(glib PkgConfig::GLIB ARCHIVES glib-2.0 pcre2-8)
# GMime only reads EML and mbox back, which the converter never does: it links
# none of it (and GMime's shared GLib would come with it).
orv_leaf_library(gmime PkgConfig::GMIME)
