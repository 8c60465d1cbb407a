#!/bin/sh
# Regenerates transcribe/blocks/unicode_categories.cpp from the Unicode Character Database
# that the npm package @unicode/unicode-15.1.0 ships. Debian 12's unicode-data is 15.0, one version
# short, so the data comes from npm; it is fetched into a temporary folder and never kept.
set -eu
version=15.1.0
package_version=2.1.0
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "@unicode/unicode-$version@$package_version" >/dev/null)
tar -xzf "$work"/unicode-unicode-$version-$package_version.tgz -C "$work"
node "$here/generate_category_table.mjs" "$work/package" "$version" \
  "$root/transcribe/blocks/unicode_categories.cpp"
