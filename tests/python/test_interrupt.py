"""Long calls stop on Ctrl-C (or on any signal whose Python handler raises), free what they held,
and leave the module answering as a fresh process would.

Each case runs in a child interpreter (see interrupt_harness): a call that would run for minutes
gets a real SIGINT a second after it began, with the default handler (KeyboardInterrupt) and with
a handler that raises an exception of its own. The list conversions of the call frame are checked
through the test extension: their check points, a stop at one of them, and their bits."""

import pytest

from interrupt_harness import check_stops

pytestmark = pytest.mark.slow

# (id, setup statements, the long call, a short call of the same family run afterwards)
CASES = [
    ("geometric convolution",
     "",
     "z.random_allocation_gaussian_pld(1.0, 100000, 1, cfg)",
     "z.random_allocation_gaussian_pld(1.0, 20, 1, cfg)"),
]


@pytest.mark.parametrize("handler", ["default", "other"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_long_call_stops_on_a_signal(case, handler):
    _, setup, call, after = case
    check_stops(setup, call, after, handler)


# Lists cross between Python and the core in blocks with a check point between them, both ways,
# so that a stop during the conversion of millions of items does not wait for its end. Through
# the test extension, each way under a probe that counts its runs (see conversion_checks).
LONG = 1_000_003


def long_values():
    special = [0.0, -0.0, float("inf"), -float("inf"), float("nan"), 5e-324, -1.5, 1e308]
    return [special[i % 8] if i % 1000 == 0 else i * 0.25 - 7.0 for i in range(LONG)]


def test_long_lists_convert_with_check_points_and_keep_their_bits(testhooks):
    values = long_values()
    # A sequence other than a list, converted by the same iteration.
    for source in (values, tuple(values)):
        runs_in, stopped_in, count, runs_out, stopped_out, back = testhooks.conversion_checks(
            source, 0, 0)
        assert (stopped_in, stopped_out, count) == (False, False, LONG)
        # Not one check per item, and not only one: at least one for each 2^17 items.
        assert LONG // 2**17 <= runs_in < LONG // 100
        assert LONG // 2**17 <= runs_out < LONG // 100
        assert [v.hex() for v in back] == [v.hex() for v in values]
    # A short list never reaches a check point.
    assert testhooks.conversion_checks(values[:1000], 0, 0)[0::3] == (0, 0)


@pytest.mark.parametrize("stop_in, stop_out", [(1, 0), (3, 0), (0, 1), (0, 4)])
def test_a_stop_ends_a_long_conversion_early(testhooks, stop_in, stop_out):
    values = long_values()
    runs_in, stopped_in, count, runs_out, stopped_out, back = testhooks.conversion_checks(
        values, stop_in, stop_out)
    if stop_in:
        # Stopped at the chosen check point, with a block per check converted.
        assert stopped_in and runs_in == stop_in and 0 < count < LONG
        assert count % stop_in == 0 and count // stop_in < LONG // 4
    else:
        assert not stopped_in and count == LONG
        assert stopped_out and runs_out == stop_out and back is None


def test_a_failed_item_past_the_first_blocks_keeps_its_exception_and_note(testhooks):
    for values in ([1.0, "x"], [0.5] * 300_000 + ["x"]):
        with pytest.raises(TypeError) as e:
            testhooks.echo(1, 2, values=values)
        assert str(e.value) == "must be real number, not str"
        assert e.value.__notes__ == ["while processing 'values'"]
