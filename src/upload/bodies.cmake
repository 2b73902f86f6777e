# Owned by the request-bodies work: list its sources and tests here.
