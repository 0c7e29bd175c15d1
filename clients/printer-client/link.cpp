/*
 * Holds a link's transport and its input buffer, along with whether compression was accepted.
 * Moves are defaulted, and destruction closes the transport. A moved-from link holds a null
 * transport, so closing it does nothing.
 */
#include "link.hpp"

namespace pc {
// Placeholder; replaced by the real frame reader.
class Inflater {};
Link::Link(std::unique_ptr<Transport> transport, BufferedReader reader, bool compressionAccepted)
    : transport_(std::move(transport)), reader_(std::move(reader)),
      compressionAccepted_(compressionAccepted) {}
Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;
Link::~Link() { close(); }
Result<Message> Link::read(int) { return fail("not implemented"); }
void Link::close() {
    if (transport_) transport_->close();
}
}  // namespace pc
