# The catalog package: the per-language catalog files that PendraSources.cmake
# generates, zipped (stored entries, no folder entries) and added to a binary
# as the section .zip. objcopy gives an added section no SHF_ALLOC flag, so it
# is never mapped into memory; the message-catalog service reads it from the
# file.
find_program(PENDRA_ZIP zip REQUIRED)
set(PENDRA_CATALOG_ARCHIVE ${PROJECT_BINARY_DIR}/pendra-catalogs.zip)
add_custom_command(OUTPUT ${PENDRA_CATALOG_ARCHIVE}
  # zip adds to an existing archive; start afresh so no stale entry survives.
  COMMAND ${CMAKE_COMMAND} -E rm -f ${PENDRA_CATALOG_ARCHIVE}
  COMMAND ${PENDRA_ZIP} -q -0 -X -D ${PENDRA_CATALOG_ARCHIVE} ${PENDRA_CATALOG_FILES}
  WORKING_DIRECTORY ${PENDRA_CATALOG_PACKAGE_DIR}
  DEPENDS ${PENDRA_CATALOG_PATHS}
  COMMENT "Zipping the catalog package"
  VERBATIM)
add_custom_target(pendra_catalog_archive DEPENDS ${PENDRA_CATALOG_ARCHIVE})

# Adds the catalog package to `target` after each link. The archive is a link
# dependency, so a changed package relinks and the section is never stale.
function(pendra_pack_catalogs target)
  add_dependencies(${target} pendra_catalog_archive)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PENDRA_CATALOG_ARCHIVE})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --add-section .zip=${PENDRA_CATALOG_ARCHIVE} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

pendra_pack_catalogs(pendra)
