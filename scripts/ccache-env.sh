# Sourced by the build scripts. When ccache is there (the build picks it up), a warm cache serves this checkout
# wherever it lies: paths under the checkout are hashed relative to it and the build folder is not hashed (the
# build maps the checkout's path out of the objects, so nothing of it is lost). The tests' precompiled header is
# cacheable only when ccache is told to trust it.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
# A hit in direct mode hashes every header the source includes; the test sources include the heavy ones (the
# test framework, the JSON library, asio), and remembering each header's hash by its inode halves a warm build.
export CCACHE_INODECACHE=true
