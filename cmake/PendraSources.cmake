# Every .cpp under src/ belongs to the library; each folder is a layer.
# Found from this file, so that other projects (fuzz/, a host that adds
# Pendra as a subfolder) build the same sources.
get_filename_component(PENDRA_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
file(GLOB_RECURSE PENDRA_SOURCES CONFIGURE_DEPENDS ${PENDRA_ROOT}/src/*.cpp)

# The built-in English catalog is compiled from the message tables under
# catalog/; the same run writes the per-language catalog files of the catalog
# package (cmake/PendraPackage.cmake packs them into the library file).
add_executable(pendra_msgcat ${PENDRA_ROOT}/tools/msgcat.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PENDRA_ROOT}/catalog/locales.txt)
file(STRINGS ${PENDRA_ROOT}/catalog/locales.txt PENDRA_LOCALES REGEX "^[A-Za-z_]+$")
set(PENDRA_CATALOG_PACKAGE_DIR ${PROJECT_BINARY_DIR}/catalog-package)
set(PENDRA_CATALOG_FILES locales pendra.msg)  # in archive order, relative to the package folder
set(pendra_catalog_tables "")
foreach(tag IN LISTS PENDRA_LOCALES)
  list(APPEND pendra_catalog_tables ${PENDRA_ROOT}/catalog/${tag}.txt)
  if(NOT tag STREQUAL "en")
    list(APPEND PENDRA_CATALOG_FILES ${tag}/pendra.msg)
  endif()
endforeach()
list(TRANSFORM PENDRA_CATALOG_FILES PREPEND ${PENDRA_CATALOG_PACKAGE_DIR}/ OUTPUT_VARIABLE PENDRA_CATALOG_PATHS)
set(pendra_builtin_catalog ${PROJECT_BINARY_DIR}/generated/common/builtin_catalog.cpp)
add_custom_command(OUTPUT ${pendra_builtin_catalog} ${PENDRA_CATALOG_PATHS}
  COMMAND pendra_msgcat ${PENDRA_ROOT}/catalog ${pendra_builtin_catalog} ${PENDRA_CATALOG_PACKAGE_DIR}
          ${PENDRA_LOCALES}
  DEPENDS pendra_msgcat ${pendra_catalog_tables}
  COMMENT "Generating the message catalogs"
  VERBATIM)
list(APPEND PENDRA_SOURCES ${pendra_builtin_catalog})
