# Holds nothing yet.
