// Building and destroying layer stacks.
#include "layer.h"

namespace radiolan {

// Recurses to the next descriptor before creating this one, so instances are created bottom up:
// for {connection, link, end} the link instance is made first, then the connection instance, whose
// lower becomes the link.
LayerInstance* LayerStackBuild(const LayerDescriptor* description, const LayerAddress& address) {
    if (description == nullptr || description->ops == nullptr) return nullptr;
    LayerInstance* below = nullptr;
    if (description[1].ops != nullptr) {
        below = LayerStackBuild(description + 1, address);
        if (below == nullptr) return nullptr;
    }
    LayerInstance* self = description->ops->create(description->parameter, address);
    if (self == nullptr) {
        // Destroys the part already built below, so a failed build leaves nothing behind.
        if (below != nullptr) LayerStackDestroy(below);
        return nullptr;
    }
    self->upper = nullptr;
    self->lower = below;
    self->ops = description->ops;
    if (below != nullptr) below->upper = self;
    return self;
}

void LayerStackDestroy(LayerInstance* top) {
    if (top == nullptr) return;
    if (top->lower != nullptr) LayerStackDestroy(top->lower);
    if (top->ops->destroy != nullptr) top->ops->destroy(top);
}

}  // namespace radiolan
