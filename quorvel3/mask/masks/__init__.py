from quorvel3.mask.masks.binning_mask import BucketingMask, CustomisedBucket
from quorvel3.mask.masks.blackout_mask import RedactionMask
from quorvel3.mask.masks.date_offset_mask import DateShiftMask
from quorvel3.mask.masks.digest_mask import CryptographicHashingMask
from quorvel3.mask.masks.shape_keeping_cipher_mask import FormatPreservingEncryptionMask
from quorvel3.mask.masks.shape_keeping_hash_mask import FormatPreservingHashingMask
from quorvel3.mask.masks.stable_cipher_mask import DeterministicEncryptionMask
from quorvel3.mask.masks.substitution_mask import ReplacementMask
from quorvel3.mask.masks.time_part_mask import TimeExtractionMask, TimePart

__all__ = [
    "BucketingMask",
    "CryptographicHashingMask",
    "CustomisedBucket",
    "DateShiftMask",
    "DeterministicEncryptionMask",
    "FormatPreservingEncryptionMask",
    "FormatPreservingHashingMask",
    "RedactionMask",
    "ReplacementMask",
    "TimeExtractionMask",
    "TimePart",
]
