import collections
import inspect
import typing

import pytest

from quorvel3.utils import assert_dict_is_config_for_class, get_registry
from quorvel3.utils import class_tools


@pytest.fixture
def family():
    """A small class tree: B and C derive from A; D from both B and C; E from B."""

    class A:
        pass

    class B(A):
        pass

    class C(A):
        pass

    class D(B, C):
        pass

    class E(B):
        pass

    return A, B, C, D, E


def test_registry_holds_root_and_every_descendant_once(family):
    A, B, C, D, E = family
    assert get_registry(A) == {"A": A, "B": B, "C": C, "D": D, "E": E}
    assert get_registry(cls=B) == {"B": B, "D": D, "E": E}
    assert get_registry(E) == {"E": E}


def test_root_wins_a_clash_of_bare_names(family):
    A = family[0]
    clash = type("A", (A,), {"__module__": "elsewhere"})
    assert get_registry(A)["A"] is A
    assert clash.__name__ == "A"


def test_subclasses_sharing_a_bare_name_give_one_entry(family):
    A = family[0]
    first = type("Twin", (A,), {})
    second = type("Twin", (A,), {})
    assert get_registry(A)["Twin"] in (first, second)
    assert len(get_registry(A)) == 6


def test_registry_is_fresh_on_every_call(family):
    A = family[0]
    before = get_registry(A)
    late = type("Late", (A,), {})
    assert "Late" not in before
    assert get_registry(A)["Late"] is late
    assert get_registry(A) is not get_registry(A)


def test_registry_of_a_non_class_fails():
    with pytest.raises(AttributeError):
        get_registry(5)


def test_declared_types():
    C = class_tools.C
    assert isinstance(C, typing.TypeVar) and C.__name__ == "C"
    signature = inspect.signature(get_registry)
    assert list(signature.parameters) == ["cls"]
    assert signature.parameters["cls"].annotation == typing.Type[C]
    assert signature.return_annotation == typing.Dict[str, typing.Type[C]]
    assert list(inspect.signature(assert_dict_is_config_for_class).parameters) == ["d", "cls"]


class AffineMeta:
    pass


class Meta:
    pass


def test_config_of_the_class_passes():
    config = {"__class__": "AffineMeta", "name": "x"}
    assert assert_dict_is_config_for_class(config, AffineMeta) is None
    assert assert_dict_is_config_for_class(d=config, cls=AffineMeta) is None
    assert config == {"__class__": "AffineMeta", "name": "x"}


@pytest.mark.parametrize(
    "written_by, shown",
    [("AffineMeta", "AffineMeta"), (5, "5")],
)
def test_config_of_another_class_is_refused(written_by, shown):
    with pytest.raises(AssertionError) as error:
        assert_dict_is_config_for_class({"__class__": written_by}, Meta)
    assert str(error.value) == (
        f"The supplied dictionary is a config for the {shown} class, not this class which is a Meta. "
        "Please supply a config for the correct class in order to instantiate it using from_dict."
    )


def test_config_without_class_key_is_refused():
    with pytest.raises(KeyError) as error:
        assert_dict_is_config_for_class({}, Meta)
    assert error.value.args == ("__class__",)


@pytest.mark.parametrize(
    "d, received",
    [
        (collections.OrderedDict(__class__="Meta"), "OrderedDict"),
        (collections.defaultdict(list, __class__="Meta"), "defaultdict"),
        (None, "NoneType"),
        ([("__class__", "Meta")], "list"),
    ],
)
def test_only_a_plain_dict_is_accepted(d, received):
    with pytest.raises(TypeError, match=rf"'d'.*dict.*{received}"):
        assert_dict_is_config_for_class(d, Meta)


def test_optimised_mode_checks_only_the_type(run_python):
    out = run_python(
        """
        import collections
        from quorvel3.utils import assert_dict_is_config_for_class as check
        class Meta: pass
        print(check({}, Meta), check({"__class__": "Other"}, Meta))
        try:
            check(collections.OrderedDict(), Meta)
        except TypeError:
            print("refused")
        """,
        "-O",
    )
    assert out.split() == ["None", "None", "refused"]
