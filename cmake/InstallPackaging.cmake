# Run by `cmake --install` (from cmake_install.cmake), not at configure time: the systemd units and the desktop
# entry name installed programs, so they are written for the prefix this installation goes to, which
# `--prefix` may have changed since the build was configured. DESTDIR only moves where the files are written,
# never the paths written inside them.
#
# Expects VORNELL_PACKAGING_SCRATCH (a folder of the build tree) and the configured VORNELL_APP_NAME,
# VORNELL_INSTALL_BINDIR and VORNELL_INSTALL_LIBEXECDIR (GNUInstallDirs' values, relative or absolute).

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

# Fills in `template` (packaging/NAME.in) with the installed paths and installs it as NAME in `destination`.
function(vornell_install_packaging template destination)
  vornell_installed_dir(CMAKE_INSTALL_FULL_BINDIR "${VORNELL_INSTALL_BINDIR}")
  vornell_installed_dir(CMAKE_INSTALL_FULL_LIBEXECDIR "${VORNELL_INSTALL_LIBEXECDIR}")
  vornell_installed_dir(destination "${destination}")
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  # A folder of its own for each run, so installations to different prefixes may run side by side.
  string(RANDOM LENGTH 16 run)
  set(scratch "${VORNELL_PACKAGING_SCRATCH}/${run}")
  configure_file("${template}" "${scratch}/${name}" @ONLY)
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${scratch}/${name}")
  file(REMOVE_RECURSE "${scratch}")
  # file(INSTALL) lists what it wrote for the install manifest in this function's scope.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
