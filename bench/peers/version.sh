# Start-up: printing the version, against sox's.
row_version() {
  measure "version (vs sox --version)" "$CLI --version" "sox --version"
}
