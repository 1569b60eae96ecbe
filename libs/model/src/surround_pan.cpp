/*
 * Builds, repairs and stores the surround position of a channel. A value can come from a stereo
 * pan or from a document; reading takes the numbers as they stand, so sanitize() has to follow to
 * bring them into range.
 */
#include "repair.hpp"

#include <halvorin/model/surround_pan.hpp>

#include <cmath>

namespace halvorin::model::mixer {

SurroundPan SurroundPan::from_stereo(float pan) noexcept {
  SurroundPan p;
  // Finiteness is tested first because clamp lets NaN through. A pan of 1.5 becomes 1, NaN becomes
  // 0.
  p.x = std::isfinite(pan) ? std::clamp(pan, -1.0f, 1.0f) : 0.0f;
  return p;
}

void SurroundPan::sanitize() noexcept {
  using detail::repair;
  x = repair(x, 0.0f, -1.0f, 1.0f);
  y = repair(y, 1.0f, -1.0f, 1.0f);
  z = repair(z, 0.0f, 0.0f, 1.0f);
  divergence = repair(divergence, 0.0f, 0.0f, 1.0f);
  center = repair(center, 100.0f, 0.0f, 100.0f);
  lfe_db = repair(lfe_db, -144.0f, -144.0f, 12.0f);
}

}  // namespace halvorin::model::mixer

namespace halvorin::json {

void Codec<model::mixer::SurroundPan>::write(Out& o, const model::mixer::SurroundPan& p) {
  o.begin_object();
  o.field("x", p.x);
  o.field("y", p.y);
  o.field("z", p.z);
  o.field("divergence", p.divergence);
  o.field("center", p.center);
  o.field("lfe_db", p.lfe_db);
  o.end_object();
}

Status Codec<model::mixer::SurroundPan>::read(const Node& n, model::mixer::SurroundPan& out) {
  model::mixer::SurroundPan p;  // every missing key keeps its front-centre value
  auto st = Record(n, "SurroundPan")
                .opt("x", p.x)
                .opt("y", p.y)
                .opt("z", p.z)
                .opt("divergence", p.divergence)
                .opt("center", p.center)
                .opt("lfe_db", p.lfe_db)
                .finish();
  // Assigned only on success, so a bad record leaves the caller's pan unchanged.
  if (st) out = p;
  return st;
}

}  // namespace halvorin::json
