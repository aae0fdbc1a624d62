#include "tensor/tensor.h"

#include <utility>

#include "platform/file_mapping.h"
#include "tensor/report.h"

namespace marrowgale {
namespace {

constexpr std::uint64_t element_bytes = 4;

std::uint64_t byte_size_of(const std::vector<std::int32_t>& shape) {
    // Unsigned arithmetic wraps modulo 2^64 by definition; sign-extending each
    // extent first keeps negative products as their two's-complement bits.
    std::uint64_t size = 1;
    for (std::int32_t extent : shape) size *= static_cast<std::uint64_t>(std::int64_t{extent});
    return size * element_bytes;
}

}  // namespace

Tensor::Tensor(std::vector<std::int32_t> shape, std::string name)
    : shape(std::move(shape)),
      name(std::move(name)),
      process_generation(platform::fork_generation()),
      byte_size(byte_size_of(this->shape)) {}

// Every guard holds a reference to the Python tensor, so none is left: the
// views go with the record. (In a forked child, pins that the parent's other
// threads held were copied, and those views' stale entries stay unreleased.)
void Tensor::count_forks_from_now() { platform::count_forks_from_now(); }

Tensor::~Tensor() { let_go_of_current(); }

void Tensor::print() const { write_report("--- \xF0\x9F\x8F\x86 THE KING'S MEMORY: ", name); }

}  // namespace marrowgale
