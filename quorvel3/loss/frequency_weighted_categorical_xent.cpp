// FrequencyWeightedCategoricalCrossEntropy: the loss of the softmax heads.
#include "frequency_weighted_xent.hpp"

// Builds the class from the shared definition; with exact_list false, the given frequencies are
// copied into a new list.
QUORVEL_MODULE(frequency_weighted_categorical_xent, m) {
    qv::loss::define_weighted_xent(
        m, {"FrequencyWeightedCategoricalCrossEntropy",
            "Categorical cross entropy weighted by sqrt(1 / frequency) for each class.", "Sequence",
            "categorical_crossentropy", false});
}
