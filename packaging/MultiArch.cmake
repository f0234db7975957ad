# Run by CPack once the packages are made (CPACK_POST_BUILD_SCRIPTS): CPack writes no
# Multi-Arch field, so the library's packages get theirs here, "Multi-Arch: same", which lets
# the packages of several architectures be installed side by side. Each such .deb is unpacked
# and packed again with the field added to its control file.
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(deb ${CPACK_PACKAGE_FILES})
    get_filename_component(name ${deb} NAME)
    string(REGEX REPLACE "_.*" "" package ${name})
    if(NOT package IN_LIST CPACK_KIV_MULTIARCH_SAME)
        continue()
    endif()
    set(tree ${deb}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND ${dpkg_deb} -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    file(READ ${tree}/DEBIAN/control control)
    if(NOT control MATCHES "Multi-Arch:")
        string(REGEX REPLACE "(Architecture: [^\n]*\n)" "\\1Multi-Arch: same\n" control
            "${control}")
        file(WRITE ${tree}/DEBIAN/control "${control}")
    endif()
    execute_process(COMMAND ${dpkg_deb} --root-owner-group -b ${tree} ${deb}
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
