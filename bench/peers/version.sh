# Start-up: printing the version, against sox's.
row_version() {
  measure_cli "version (vs sox --version)" "{cli} --version" "sox --version"
}
