# What `cmake --install` installs, and the Debian package CPack makes from the same rules
# (`cpack -G DEB` in the build directory). Simulators, tests and benchmarks are not installed.
#
# Layout (prefix /usr): the programs in bin; libwlt.so, and each signature-pad library as
# libVontra_Sign.so in a folder of its own, in the private library directory lib/<multiarch>/cardhub
# (CARDHUB_PRIVATE_LIBDIR, where the installed programs look for what they bind at run time);
# the configurations in /etc, where the installed programs' search finds them (its third place,
# bin/../../etc); the udev rules, the systemd unit, idstation's fontconfig file and desktop entry;
# the service's state and log folders, private to root.

set(pkg ${PROJECT_SOURCE_DIR}/package)
set(pkg_out ${PROJECT_BINARY_DIR}/package)
set(private_libdir ${CMAKE_INSTALL_LIBDIR}/cardhub)

foreach(program cardhub idstation devsetup facecheck livecheck)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(TARGETS wlt LIBRARY DESTINATION ${private_libdir})
foreach(pad inkpad penpad)
  if(TARGET ${pad})
    install(TARGETS ${pad} LIBRARY DESTINATION ${private_libdir}/${pad})
  endif()
endforeach()

install(FILES ${pkg}/cardhub.ini ${pkg}/idstation.ini DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR})
install(FILES os/udev/70-cardhub-readers.rules os/udev/71-signature-pads.rules DESTINATION /lib/udev/rules.d)
# The unit is the text "cardhub -i" writes for the installed program, made by the same code.
add_executable(cardhub-unitfile ${pkg}/unitfile.cpp)
target_link_libraries(cardhub-unitfile PRIVATE os)
target_include_directories(cardhub-unitfile PRIVATE ${PROJECT_SOURCE_DIR})
add_custom_command(OUTPUT ${pkg_out}/cardhub.service
                   COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
                           $<TARGET_FILE:cardhub-unitfile> ${CMAKE_INSTALL_FULL_BINDIR}/cardhub
                           ${pkg_out}/cardhub.service
                   DEPENDS cardhub-unitfile VERBATIM)
add_custom_target(cardhub-unit ALL DEPENDS ${pkg_out}/cardhub.service)
install(FILES ${pkg_out}/cardhub.service DESTINATION /lib/systemd/system)
# The folders the unit's StateDirectory and LogsDirectory name, there also for a run by hand
# (the installed cardhub run by root keeps its files in the first). A purge removes them.
install(DIRECTORY DESTINATION ${CARDHUB_STATE_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(DIRECTORY DESTINATION ${CARDHUB_LOG_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# Fontconfig's way: the file in conf.avail, enabled by a link in /etc/fonts/conf.d.
set(fontconf 65-idstation-fonts.conf)
install(FILES desktop/shell/fonts/${fontconf} DESTINATION ${CMAKE_INSTALL_DATADIR}/fontconfig/conf.avail)
file(MAKE_DIRECTORY ${pkg_out}/conf.d)
file(CREATE_LINK ${CMAKE_INSTALL_FULL_DATADIR}/fontconfig/conf.avail/${fontconf} ${pkg_out}/conf.d/${fontconf} SYMBOLIC)
install(FILES ${pkg_out}/conf.d/${fontconf} DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/fonts/conf.d)
install(FILES ${pkg}/idstation.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Debian's documentation files: the copyright and the changelog (compressed as Debian expects).
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/cardhub)
configure_file(${pkg}/changelog ${pkg_out}/changelog @ONLY)
execute_process(COMMAND gzip -n -9 -f -k ${pkg_out}/changelog)
install(FILES ${pkg}/copyright DESTINATION ${docdir})
install(FILES ${pkg_out}/changelog.gz README.md DESTINATION ${docdir})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cardhub)
set(CPACK_PACKAGE_VENDOR Quildo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quildo <packages@quildo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "card-reading service and desktop program for identity cards")
set(CPACK_PACKAGE_DESCRIPTION "The device service cardhub reads Chinese resident identity cards, permits,
passports and SIM cards through USB readers and answers web pages on this
machine; idstation is the desktop program of the counter. With the portrait
decoder libwlt.so and the signature-pad libraries.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: Qt's SQLite driver (a plugin) and the fonts of the card faces.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5sql5-sqlite, fonts-noto-cjk, fonts-ocr-b")
# The private libraries are found by path, never by the loader's search: no shlibs file for them.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(WRITE ${pkg_out}/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/cardhub.ini\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/idstation.ini\n")
# The maintainer scripts: the udev rules and the unit taken into use on install, the service
# restarted after an upgrade and stopped on removal, and what the service made removed on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_out}/conffiles ${pkg}/postinst ${pkg}/prerm ${pkg}/postrm)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
include(CPack)
