// FrequencyWeightedBinaryCrossEntropy: the loss of the sigmoid head.
#include "frequency_weighted_xent.hpp"

QUORVEL_MODULE(frequency_weighted_binary_xent, m) {
    qv::loss::define_weighted_xent(
        m, {"FrequencyWeightedBinaryCrossEntropy",
            "Binary cross entropy weighted by sqrt(1 / frequency) for each class.", "List", "binary_crossentropy",
            true});
}
