# The plain bounce of 64 stereo 24-bit two-minute tracks against sox -m: with BOUNCE_CORES of several cores,
# the row where they count.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"
row_bounce64() { bounce_row 64; }
