# Run by `cmake --install` (from cmake_install.cmake), not at configure time: the systemd units and the desktop
# entry name installed programs, so they are written for the prefix this installation goes to, which
# `--prefix` may have changed since the build was configured. DESTDIR only moves where the files are written,
# never the paths written inside them.
#
# Expects the configured VORNELL_APP_NAME, VORNELL_INSTALL_BINDIR and VORNELL_INSTALL_LIBEXECDIR (GNUInstallDirs'
# values, relative or absolute). Nothing is written outside the installed tree: no scratch copy in the build
# folder, so an installation staged from it leaves the build folder as it was.

# The installed folder for a GNUInstallDirs value: relative ones lie under this installation's prefix.
function(vornell_installed_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  else()
    cmake_path(APPEND CMAKE_INSTALL_PREFIX "${dir}" OUTPUT_VARIABLE full)
  endif()
  cmake_path(NORMAL_PATH full)
  string(REGEX REPLACE "(.)/$" "\\1" full "${full}")
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

# Makes `folder` and whichever of its parents are missing with the installation's folder mode (0755), as
# `file(INSTALL)` does, whatever the umask.
function(vornell_make_installed_folder folder)
  if(IS_DIRECTORY "${folder}")
    return()
  endif()
  cmake_path(GET folder PARENT_PATH parent)
  if(NOT parent STREQUAL folder)
    vornell_make_installed_folder("${parent}")
  endif()
  file(MAKE_DIRECTORY "${folder}")
  file(CHMOD "${folder}" DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
endfunction()

# Gives the installation's folder `dir` (a GNUInstallDirs-style value) the installation's folder mode (0755),
# also when an earlier installation (under a umask that let its group write) or a hand left it with another:
# making a folder that is there already changes nothing about it. A link in its place is left as it is.
function(vornell_reset_installed_folder dir)
  vornell_installed_dir(folder "${dir}")
  set(written "$ENV{DESTDIR}${folder}")
  if(IS_DIRECTORY "${written}" AND NOT IS_SYMLINK "${written}")
    file(CHMOD "${written}" DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
endfunction()

# Fills in `template` (packaging/NAME.in) with the installed paths and installs it as NAME in `destination`,
# mode 0644.
function(vornell_install_packaging template destination)
  vornell_installed_dir(CMAKE_INSTALL_FULL_BINDIR "${VORNELL_INSTALL_BINDIR}")
  vornell_installed_dir(CMAKE_INSTALL_FULL_LIBEXECDIR "${VORNELL_INSTALL_LIBEXECDIR}")
  vornell_installed_dir(destination "${destination}")
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  file(READ "${template}" text)
  string(CONFIGURE "${text}" text @ONLY)
  # Where file(INSTALL) would put it: DESTDIR only moves where the file is written.
  set(installed "${destination}/${name}")
  set(written "$ENV{DESTDIR}${installed}")
  set(previous "")
  if(EXISTS "${written}" AND NOT IS_DIRECTORY "${written}")
    file(READ "${written}" previous)
  endif()
  if(EXISTS "${written}" AND previous STREQUAL text)
    message(STATUS "Up-to-date: ${written}")
  else()
    message(STATUS "Installing: ${written}")
    vornell_make_installed_folder("$ENV{DESTDIR}${destination}")
    file(WRITE "${written}" "${text}")
  endif()
  file(CHMOD "${written}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # Listed for the install manifest in the caller's scope, as file(INSTALL) lists what it writes.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
