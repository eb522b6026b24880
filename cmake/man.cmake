# Manual pages: docs/man/<program>.1.md, turned into man(7) pages by pandoc
# (a Debian package; scripts/install-deps.sh installs it) and installed into
# share/man/man1, gzipped as Debian keeps them. Without pandoc the build
# goes on without them and says so; the install test then fails.

set(QUAY_MAN_PAGES
    twquaysrvc plink comtap adaptlist quayctl quayboot quayreg quaymon quayterm quayswarm quaystat quaycpl
)

find_program(QUAY_PANDOC pandoc)
find_program(QUAY_GZIP gzip)
if(NOT QUAY_PANDOC OR NOT QUAY_GZIP)
    message(WARNING "pandoc or gzip not found: no manual pages (scripts/install-deps.sh installs pandoc)")
    return()
endif()

set(QUAY_MAN_DIR ${PROJECT_BINARY_DIR}/man/man1)
set(outputs)
foreach(page IN LISTS QUAY_MAN_PAGES)
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.1.md)
    set(output ${QUAY_MAN_DIR}/${page}.1.gz)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${QUAY_MAN_DIR}
        COMMAND ${QUAY_PANDOC} -s -t man ${source} -o ${QUAY_MAN_DIR}/${page}.1
        COMMAND ${QUAY_GZIP} -n -9 -f ${QUAY_MAN_DIR}/${page}.1
        DEPENDS ${source}
        COMMENT "Manual page ${page}(1)"
        VERBATIM)
    list(APPEND outputs ${output})
endforeach()
add_custom_target(manpages ALL DEPENDS ${outputs})
install(FILES ${outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
