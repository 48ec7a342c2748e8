"""The --shard I/N option of the XML test scripts: ctest runs a long check as N entries,
entry I taking the items whose position leaves I when divided by N."""


def take_shard(args):
    """Removes --shard I/N from args; returns (the other arguments, I, N), (args, 0, 1)
    without it."""
    if "--shard" not in args:
        return list(args), 0, 1
    at = args.index("--shard")
    try:
        i, n = (int(x) for x in args[at + 1].split("/"))
    except (IndexError, ValueError):
        raise SystemExit("--shard needs I/N")
    if not 0 <= i < n:
        raise SystemExit("--shard I/N needs 0 <= I < N")
    return list(args[:at]) + list(args[at + 2:]), i, n
