"""High-level Python APIs for velmora NPUs and their ecosystem."""

__all__ = ["get_artifact_deser_data"]

def get_artifact_deser_data(artifact_data: str) -> str: ...
