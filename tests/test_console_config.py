"""The synthesize command's -c file, read as a user runs the installed command."""
import pytest

from command_line import SPARK_STARTED, refusal

SECRET = "Pepper-0042"


@pytest.mark.parametrize(
    "config_name, config_text, place",
    [
        # A quote left open on the line of a mask's seed.
        ("conf.yaml", f"train:\n  masks:\n  - type: CryptographicHashingMask\n    seed: '{SECRET}\n",
         "line 4, column 11"),
        # The data file given as the configuration: one of its rows holds ": ".
        ("people.csv", None, "line 3, column 9"),
    ],
    ids=["typo on a secret's line", "csv given as -c"],
)
def test_a_yaml_error_of_the_configuration_shows_no_text_of_it(synthesize, tmp_path, config_name, config_text, place):
    (tmp_path / "people.csv").write_text(f"name,note\nann,none\nbob,note: {SECRET}\n")
    if config_text is not None:
        (tmp_path / config_name).write_text(config_text)
    done = synthesize("people.csv", "-c", config_name, "-e", "1", "-o", "out", cwd=tmp_path)
    assert f'in "{config_name}", {place}' in refusal(done) and SECRET not in done.stderr
    assert SPARK_STARTED not in done.stderr
    assert not (tmp_path / "out").exists()
