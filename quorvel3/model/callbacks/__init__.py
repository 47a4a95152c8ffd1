from quorvel3.model.callbacks.memory_sweeper import GarbageCollector
from quorvel3.model.callbacks.progress_reporter import ProgressManager

__all__ = ["GarbageCollector", "ProgressManager"]
