// MP4 / QuickTime movie metadata: a movie or the movie error, and a movie whose presentation order, places
// and times agree with its sample count.
#include <halvorin/video/movie.hpp>

#include <cmath>

#include "../check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvorin;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
  auto movie = video::movie::Movie::open(bytes);
  if (!movie) {
    fuzz::expect(!movie.error().message().empty(), "a movie error without a text");
    return 0;
  }
  const auto& m = *movie;
  const std::size_t n = m.order.size();
  fuzz::expect(m.position.size() == n && m.times.size() == n, "order, places and times disagree in length");
  for (std::size_t place = 0; place < n; ++place) {
    fuzz::expect(m.order[place] < n && m.position[m.order[place]] == place,
                 "presentation order is not a permutation");
    fuzz::expect(std::isfinite(m.times[place]), "a sample time is not finite");
  }
  fuzz::expect(std::isfinite(m.info.duration) && std::isfinite(m.info.frame_rate) &&
                   std::isfinite(m.info.pixel_aspect),
               "movie summary holds a non-finite number");
  (void)json::dump(m.info.serialize());
  return 0;
}
