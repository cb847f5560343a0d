# Sourced by the scripts that fetch Debian packages for the wheel's baseline: an apt of its own,
# under a cache directory, so that neither the system's sources nor its package lists change and
# no root is needed. `debian_apt CACHE SUITE ARCH apt-get-arguments...` runs apt-get with that
# configuration (the lists are read once per cache, then reused).
debian_apt() {
  local cache=$1 suite=$2 arch=$3
  shift 3
  local dir="$cache/apt-$suite-$arch"
  mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/etc/preferences.d" "$dir/etc/trusted.gpg.d"
  local sources="$dir/etc/sources.list"
  if [ ! -f "$sources" ]; then
    {
      echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main"
      echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main"
    } > "$sources"
  fi
  local options=(
    -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
    -o "Dir::Etc::SourceList=$sources" -o "Dir::Etc::SourceParts=-"
    -o "Dir::Etc::Preferences=$dir/etc/preferences" -o "Dir::Etc::PreferencesParts=$dir/etc/preferences.d"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::State::status=/dev/null"
    -o "Dir::Cache=$dir" -o "Dir::Cache::Archives=$dir/archives"
    -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1" -qq)
  if [ ! -f "$dir/updated" ]; then
    apt-get "${options[@]}" update && touch "$dir/updated"
  fi
  apt-get "${options[@]}" "$@"
}
