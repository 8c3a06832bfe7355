/*
 * Sets up the cursor state that the concrete buffers read through.
 */
#include "XMLBuffer.h"

namespace XML {

Buffer::Buffer(char* bytes, int count)
    : bytes_(bytes), count_((bytes == nullptr || count < 0) ? 0 : count), position_(0) {}

Buffer::~Buffer() = default;

}  // namespace XML
