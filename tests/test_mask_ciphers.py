"""The keyed and cipher masks: hashing, format-preserving encryption and hashing, AES-SIV."""
import base64
import hashlib
import random
import string

import pandas as pd
import pytest
import rstr
from Crypto.Cipher import AES
from pydantic import ValidationError

from quorvel3.mask.masks import (
    CryptographicHashingMask,
    DateShiftMask,
    DeterministicEncryptionMask,
    FormatPreservingEncryptionMask,
    FormatPreservingHashingMask,
)

PRINTABLE = string.ascii_letters + string.digits + " " + string.punctuation
SECRET = "0123456789abcdef" * 2


def rejects(record_class, message, **fields):
    with pytest.raises(ValidationError, match=message):
        record_class(columns=["a"], **fields)


@pytest.mark.parametrize(
    "record",
    [
        CryptographicHashingMask(columns=["a"], seed=SECRET),
        FormatPreservingEncryptionMask(columns=["a"], key="A" * 32, tweak="B" * 14),
        FormatPreservingHashingMask(columns=["a"], salt=SECRET),
        DeterministicEncryptionMask(columns=["a"], key=SECRET, tweak="C" * 16),
    ],
    ids=lambda record: type(record).__name__,
)
def test_secrets_stay_out_of_repr_and_str(record):
    shown = repr(record) + str(record)
    assert SECRET not in shown and "A" * 32 not in shown and "B" * 14 not in shown and "C" * 16 not in shown


@pytest.mark.parametrize("maintain_diff", [False, True])
def test_date_shift_seed_and_shift_stay_out_of_repr_and_str(maintain_diff):
    record = DateShiftMask(columns=["a"], seed=123456789, maintain_diff=maintain_diff)
    shown = repr(record) + str(record)
    assert "123456789" not in shown and "global_delta" not in shown and "maintain_diff" in shown
    assert ("global_delta" in record.dict()) is maintain_diff  # still the record's value


# Keyed hashing: RFC 4231 test case 2 (its key is shorter than the mask accepts, so the record is
# made without validation).
def test_hashing_matches_rfc_4231():
    mask = CryptographicHashingMask.construct(columns=["a"], seed="Jefe")
    assert mask._mask("what do ya want for nothing?") == (
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"
    )


def test_hashing_is_consistent_and_hashes_the_text_of_the_value():
    mask = CryptographicHashingMask(columns=["a", "b"], seed=SECRET)
    frame = pd.DataFrame({"a": ["5", "x", None], "b": pd.Series([5, 7, 5], dtype="int64")})
    out = mask.transform(frame)
    assert out["a"][0] == out["b"][0] == out["b"][2]
    assert out["a"][2] is None
    empty = mask._mask("")
    assert len(empty) == 64 and set(empty) <= set("0123456789abcdef")
    assert CryptographicHashingMask(columns=[], seed=SECRET)._mask("x") == out["a"][1]


@pytest.mark.parametrize("seed, accepted", [("a" * 32, True), ("a" * 31, False), ("é" * 16, True)])
def test_hashing_seed_length_in_bytes(seed, accepted):
    if accepted:
        assert CryptographicHashingMask(columns=[], seed=seed).seed == seed
    else:
        rejects(CryptographicHashingMask, "Seed must be at least 32 bytes long", seed=seed)


@pytest.mark.parametrize("given", [{}, {"seed": None}])
def test_hashing_draws_a_secret_when_none_is_given(given):
    first, second = (CryptographicHashingMask(columns=[], **given) for _ in range(2))
    assert first.seed.startswith("0x") and len(first.seed) <= 66 and first.seed != second.seed


# FF3-1: NIST ACVP samples (radix 10 and 26).
@pytest.mark.parametrize(
    "key, tweak, alphabet, plain, cipher",
    [
        ("2DE79D232DF5585D68CE47882AE256D6", "CBD09280979564", string.digits, "3992520240", "8901801106"),
        ("718385E6542534604419E83CE387A437", "B6F35084FA90E1", string.ascii_lowercase, "wfmwlrorcd", "ywowehycyd"),
    ],
)
def test_format_preserving_encryption_matches_nist_samples(key, tweak, alphabet, plain, cipher):
    mask = FormatPreservingEncryptionMask(columns=["a"], key=key, tweak=tweak, alphabet=alphabet)
    assert mask._mask(plain) == cipher and mask._inverse_mask(cipher) == plain


def test_format_preserving_encryption_round_trip_on_a_table():
    mask = FormatPreservingEncryptionMask(columns=["a"], key="A" * 32, tweak="B" * 14)
    assert (mask.alphabet, mask.min_length, mask.max_length) == (PRINTABLE, 2, 28)
    frame = pd.DataFrame({"a": ["hello world", None, "ab"]})
    masked = mask.transform(frame)
    assert masked["a"].dtype == object and masked["a"][1] is None
    assert [len(v) for v in masked["a"][[0, 2]]] == [11, 2] and masked["a"][0] != "hello world"
    assert mask.inverse_transform(masked)["a"].tolist() == frame["a"].tolist()
    other = FormatPreservingEncryptionMask(columns=["a"], key="A" * 32, tweak="C" * 14)
    assert other._mask("hello world") != masked["a"][0]


@pytest.mark.parametrize(
    "alphabet, value, message",
    [
        (PRINTABLE, "", "Value contains less than 2 characters"),
        (PRINTABLE, "é", "Value contains characters not in ASCII"),
        ("ab", "abc", "Value contains characters not in alphabet ab"),
        (PRINTABLE, "a" * 29, "more than 28 characters"),
        (string.digits, "1" * 57, "more than 56 characters"),
        ("01", "0" * 193, "more than 192 characters"),
    ],
)
def test_format_preserving_encryption_value_checks(alphabet, value, message):
    mask = FormatPreservingEncryptionMask(columns=[], key="A" * 32, tweak="B" * 14, alphabet=alphabet)
    with pytest.raises(ValueError, match=message):
        mask._mask(value)


# max_length left out is the most FF3-1 encrypts over the alphabet; a longer value is refused naming it.
@pytest.mark.parametrize("alphabet, length", [(PRINTABLE, 28), (string.digits, 56), ("01", 192)])
def test_format_preserving_encryption_longest_values(alphabet, length):
    mask = FormatPreservingEncryptionMask(columns=["a"], key="A" * 32, tweak="B" * 14, alphabet=alphabet)
    assert mask.max_length == length
    assert len(mask._mask(alphabet[1] * length)) == length
    with pytest.raises(ValueError) as refused:
        mask.transform(pd.DataFrame({"a": [alphabet[1] * (length + 1)]}))
    assert refused.value.args == (f"Value contains more than {length} characters",)
    assert refused.value.__notes__ == ["Raised for a value of column 'a'."]


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"alphabet": "abca"}, "contained duplicate characters, please use a unique alphabet"),
        ({"alphabet": "ab\t"}, "allowed alphabet characters are ascii, digits, and punctuation only 'abc"),
        ({"alphabet": None}, "NoneType"),
        ({"alphabet": "a"}, "at least 2 characters"),
        ({"min_length": 5, "max_length": 4}, "min_length must be less than max_length"),
        ({"min_length": 0}, "greater than or equal to 2"),
        # The value check refuses every value shorter than 2 characters.
        ({"min_length": 1}, "greater than or equal to 2"),
        # A length FF3-1 cannot encrypt over the alphabet.
        ({"max_length": 64}, "max_length 64 is above 28, the longest value FF3-1 encrypts over an alphabet of 95 "
                             "characters."),
        ({"alphabet": string.digits, "max_length": 57}, "max_length 57 is above 56, .* alphabet of 10 characters."),
        ({"min_length": 29}, "min_length 29 is above 28, .* alphabet of 95 characters."),
        ({"key": "abcd"}, "key must be 32, 48 or 64 hexadecimal digits"),
        ({"key": "A" * 31 + "g"}, "key must be 32, 48 or 64 hexadecimal digits"),
        ({"key": "A" * 40}, "key must be 32, 48 or 64 hexadecimal digits"),
        ({"tweak": "BBBz" + "B" * 10}, "tweak must be 14 hexadecimal digits"),
        ({"tweak": "B" * 12}, "tweak must be 14 hexadecimal digits"),
    ],
)
def test_format_preserving_encryption_record_checks(fields, message):
    rejects(FormatPreservingEncryptionMask, message, **{"key": "A" * 32, "tweak": "B" * 14, **fields})


@pytest.mark.parametrize("key, tweak", [("A" * 48, "B" * 14), ("a" * 64, "b" * 16)])
def test_format_preserving_encryption_takes_every_key_and_tweak_the_cipher_takes(key, tweak):
    mask = FormatPreservingEncryptionMask(columns=[], key=key, tweak=tweak)
    assert mask._inverse_mask(mask._mask("secret")) == "secret"


@pytest.mark.parametrize("key, accepted", [("k" * 48, True), ("é" * 32, True), ("k" * 16, False), ("é" * 17, False)])
def test_deterministic_encryption_key_length_in_bytes(key, accepted):
    if accepted:
        assert DeterministicEncryptionMask(columns=[], key=key)._mask("a")
    else:
        rejects(DeterministicEncryptionMask, "key must be 32, 48 or 64 bytes long in UTF-8", key=key)


def reference_hash(value, salt, alphabet):
    random.seed(int.from_bytes(hashlib.sha256((value + salt).encode()).digest(), "big"))
    return rstr.rstr(alphabet, len(value))


def test_format_preserving_hashing_draws_as_the_seeded_library_and_leaves_random_alone():
    mask = FormatPreservingHashingMask(columns=["a"], salt=SECRET, alphabet="helo!XYZ")
    random.seed(11)
    expected_next = random.random()
    random.seed(11)
    masked = mask._mask("hello")
    assert random.random() == expected_next
    assert masked == reference_hash("hello", SECRET, "helo!XYZ")
    assert len(masked) == 5 and set(masked) <= set("helo!XYZ")
    assert mask.transform(pd.DataFrame({"a": ["hello", None]}))["a"].tolist() == [masked, None]


def test_format_preserving_hashing_default_salt_is_shared_within_the_process():
    first, second = FormatPreservingHashingMask(columns=[]), FormatPreservingHashingMask(columns=[])
    assert first._mask("value") == second._mask("value")


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"alphabet": "aab"}, "Alphabet used to create contained duplicate characters"),
        ({"alphabet": "ab\n"}, "Alphabet supplied contains not allowed characters"),
        ({"alphabet": None}, "NoneType"),
        ({"salt": "a" * 31}, "The salt supplied is less than 32 bytes"),
    ],
)
def test_format_preserving_hashing_record_checks(fields, message):
    rejects(FormatPreservingHashingMask, message, **fields)


@pytest.mark.parametrize(
    "value, message",
    [
        ("a", "Value contains less than 2 characters"),
        ("é", "contains characters not in ASCII"),
        ("a\tb", "contains characters not in alphabet"),
    ],
)
def test_format_preserving_hashing_value_checks(value, message):
    with pytest.raises(ValueError, match=message):
        FormatPreservingHashingMask(columns=[])._mask(value)


FORMAT_PRESERVING_MASKS = [
    FormatPreservingEncryptionMask(columns=["a"], key="A" * 32, tweak="B" * 14),
    FormatPreservingHashingMask(columns=["a"], salt=SECRET),
]
ODD_TEXTS = [
    ("ab\ud800cd", "Value contains characters not in ASCII"),
    ("ab\x00cd", "Value contains characters not in alphabet " + PRINTABLE),
]


@pytest.mark.parametrize("mask", FORMAT_PRESERVING_MASKS, ids=lambda mask: type(mask).__name__)
@pytest.mark.parametrize("value, message", ODD_TEXTS, ids=["lone surrogate", "NUL"])
def test_format_preserving_masks_refuse_odd_text_without_showing_it(mask, value, message):
    with pytest.raises(ValueError) as refused:
        mask.transform(pd.DataFrame({"a": ["ok", value]}))
    assert refused.value.args == (message,)


# AES-SIV: the cipher the mask calls reproduces RFC 5297 A.1.
def test_aes_siv_primitive_matches_rfc_5297():
    key = bytes.fromhex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
    cipher = AES.new(key, AES.MODE_SIV)
    cipher.update(bytes.fromhex("101112131415161718191a1b1c1d1e1f2021222324252627"))
    ciphertext, tag = cipher.encrypt_and_digest(bytes.fromhex("112233445566778899aabbccddee"))
    assert tag.hex() == "85632d07c6e8f37f950acd320a2ecc93"
    assert ciphertext.hex() == "40c02b9690c4dc04daef7f6afe5c"


def test_deterministic_encryption_text_form_and_round_trip():
    mask = DeterministicEncryptionMask(columns=["a"], key=SECRET)
    masked = mask._mask("é")
    ciphertext, tag = AES.new(SECRET.encode(), AES.MODE_SIV).encrypt_and_digest("é".encode())
    assert masked == base64.b64encode(ciphertext).decode() + base64.b64encode(tag).decode()
    assert len(mask._mask("a")) == 28 and mask._mask("a") == mask._mask("a")
    frame = pd.DataFrame({"a": ["héllo", None]})
    assert mask.inverse_transform(mask.transform(frame))["a"].tolist() == ["héllo", None]


def test_deterministic_encryption_tweak():
    tweaked = DeterministicEncryptionMask(columns=[], key=SECRET, tweak="t" * 16)
    masked = tweaked._mask("a")
    assert len(masked) == 48 and masked != DeterministicEncryptionMask(columns=[], key=SECRET, tweak="u" * 16)._mask("a")
    assert tweaked._inverse_mask(masked) == "a"
    assert DeterministicEncryptionMask(columns=[], key=SECRET)._inverse_mask(masked) == "a" + "t" * 16


@pytest.mark.parametrize("tweak, accepted", [("é" * 8, True), ("é" * 16, False), ("abc", False), ("", False)])
def test_deterministic_encryption_tweak_length_in_bytes(tweak, accepted):
    if accepted:
        DeterministicEncryptionMask(columns=[], key=SECRET, tweak=tweak)
    else:
        rejects(DeterministicEncryptionMask, "Tweak must be 16 bytes long.", key=SECRET, tweak=tweak)


@pytest.mark.parametrize(
    "call, value, error",
    [
        ("_mask", 5, "Value must be a string, got int"),
        ("_mask", "", "^Value must be at least 1 character long, got an empty string.$"),
        ("_inverse_mask", "short", ""),
    ],
)
def test_deterministic_encryption_failures(call, value, error):
    with pytest.raises(ValueError, match=error):
        getattr(DeterministicEncryptionMask(columns=[], key=SECRET), call)(value)


def test_deterministic_encryption_refuses_a_forged_text_and_a_bad_key():
    mask = DeterministicEncryptionMask(columns=[], key=SECRET)
    masked = mask._mask("abc")
    with pytest.raises(ValueError):
        DeterministicEncryptionMask(columns=[], key="k" * 32)._inverse_mask(masked)
    forged = ("B" if masked[0] != "B" else "C") + masked[1:]
    with pytest.raises(ValueError):
        mask._inverse_mask(forged)
    with pytest.raises(ValueError):
        DeterministicEncryptionMask(columns=[], key="k" * 16)._mask("a")
