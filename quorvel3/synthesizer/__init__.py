from quorvel3.synthesizer.table_generator import TableSynthesizer

__all__ = ["TableSynthesizer"]
