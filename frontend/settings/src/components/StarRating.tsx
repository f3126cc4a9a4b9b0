// A row of bars rating a model from 0 to max.
export function StarRating({ count, max = 5 }: { count: number; max?: number }) {
  return (
    <span className="star-rating" role="img" aria-label={`${count} out of ${max}`}>
      {Array.from({ length: max }, (_, i) => (
        <span key={i} className={i < count ? "star-bar filled" : "star-bar"} />
      ))}
    </span>
  );
}
